// The test classes of the desktop program, run one after another by AppTestMain.cpp.
#pragma once

int RunWindowTests(int argc, char** argv);
int RunProgressTests(int argc, char** argv);
int RunRunLogTests(int argc, char** argv);
int RunQtTranslationsTests(int argc, char** argv);
int RunWindowAdditionsTests(int argc, char** argv);
int RunStationViewTests(int argc, char** argv);
int RunControllerMenuTests(int argc, char** argv);
