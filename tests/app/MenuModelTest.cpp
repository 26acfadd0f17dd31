/*
 * Checks MenuStateOf against a table of window moments, comparing which menu entries are enabled,
 * the download caption and the window title. The fixture gives the session short, distinct texts,
 * so a caption taken from the wrong field shows up as a mismatch. Each row is written into the
 * same session before the state is computed, and ExpectMenu compares the result field by field.
 */
#include <gtest/gtest.h>

#include <vector>

#include "MenuModel.h"

namespace qz::app {
namespace {

struct MenuCase {
    const char* Moment;
    JobStatus Status;
    std::int32_t DownMode;
    bool Running;
    MenuState Expected;
};

class MenuModelTest : public ::testing::Test {
  protected:
    MenuModelTest() : session(std::filesystem::path("/nonexistent")) {
        FrmMainTexts& t = session.frmMain;
        t.frmMainCaption = "caption";
        t.QZSeriesPLCTOOL = "tool: ";
        t.satrtDown = "start";
        t.factoryDownLoad = "factory";
        t.StopDownLoad = "stop";
    }

    Session session;
};

// EXPECT rather than ASSERT lets one wrong field be reported together with the others, and the
// loop still goes on to the next case.
void ExpectMenu(const MenuState& got, const MenuState& want) {
    EXPECT_EQ(got.FileOpenEnabled, want.FileOpenEnabled);
    EXPECT_EQ(got.DownSetEnabled, want.DownSetEnabled);
    EXPECT_EQ(got.DownLoadEnabled, want.DownLoadEnabled);
    EXPECT_EQ(got.DownLoadCaption, want.DownLoadCaption);
    EXPECT_EQ(got.WindowTitle, want.WindowTitle);
}

// The window's moments in the order a user meets them, with the job's status each leaves.
TEST_F(MenuModelTest, EveryMomentOfTheWindow) {
    // A running job outranks the mode: with DownMode 0 the caption is "factory" when idle but
    // "stop" during a run. A refused file still appears in the title, as "tool: /b.sys", although
    // DownSetEnabled is false.
    const std::vector<MenuCase> cases{
        {"start-up", {}, 1, false, {true, false, false, "start", "caption"}},
        {"start-up, factory mode", {}, 0, false, {true, false, false, "factory", "caption"}},
        {"empty name before any file", {}, 1, false, {true, false, false, "start", "caption"}},
        {"file opened",
         {"/a.sys", true, false},
         1,
         false,
         {true, true, false, "start", "tool: /a.sys"}},
        {"file refused",
         {"/b.sys", false, false},
         1,
         false,
         {true, false, false, "start", "tool: /b.sys"}},
        {"OK passed",
         {"/a.sys", true, true},
         1,
         false,
         {true, true, true, "start", "tool: /a.sys"}},
        {"OK refused",
         {"/a.sys", true, false},
         1,
         false,
         {true, true, false, "start", "tool: /a.sys"}},
        {"run going",
         {"/a.sys", true, true},
         1,
         true,
         {false, false, true, "stop", "tool: /a.sys"}},
        {"factory run going",
         {"/a.sys", true, true},
         0,
         true,
         {false, false, true, "stop", "tool: /a.sys"}},
        {"run ended, factory mode",
         {"/a.sys", true, true},
         0,
         false,
         {true, true, true, "factory", "tool: /a.sys"}},
        // Any mode but 0 is the normal download.
        {"run ended, mode 2",
         {"/a.sys", true, true},
         2,
         false,
         {true, true, true, "start", "tool: /a.sys"}},
    };
    for (const MenuCase& c : cases) {
        // The comparisons sit in a helper shared by all rows, so this trace is what names the
        // failing moment.
        SCOPED_TRACE(c.Moment);
        // Status and DownMode are both overwritten on every pass, so no row inherits them from the
        // one before.
        session.status = c.Status;
        session.job.DownMode = c.DownMode;
        ExpectMenu(MenuStateOf(session, c.Running), c.Expected);
    }
}

}  // namespace
}  // namespace qz::app
