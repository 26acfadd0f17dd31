// Every key of the two language sections, in load order. X(field, "key") names the text field
// of a window and the key it is read from; the key "Waite " ends with a blank.
#pragma once

// Main window captions, section FRMMAIN.
#define QZ_FRMMAIN_CAPTIONS(X)                  \
    X(frmMainCaption, "frmMainCaption")         \
    X(memDownloadCaption, "memDownloadCaption") \
    X(memDownSetCaption, "memDownSetCaption")   \
    X(memFileOpenCaption, "memFileOpenCaption")

// Main window messages, section FRMMAIN, in load order. The entries after ReadUnlockBit are
// messages of this program that report failures of the system around it (files, ports,
// settings).
#define QZ_FRMMAIN_MESSAGES(X)                                      \
    X(factoryDownLoad, "factoryDownLoad")                           \
    X(satrtDown, "satrtDown")                                       \
    X(QZSeriesPLCDownLoadProgramme, "QZSeriesPLCDownLoadProgramme") \
    X(ConnectPLCSucess, "ConnectPLCSucess")                         \
    X(RespondError, "RespondError")                                 \
    X(IDCorrect, "IDCorrect")                                       \
    X(IDWrong, "IDWrong")                                           \
    X(ReadPLCInforFail, "ReadPLCInforFail")                         \
    X(HWVer, "HWVer")                                               \
    X(AndFileVersion, "AndFileVersion")                             \
    X(NotMatch, "NotMatch")                                         \
    X(ReadPLCIDFail, "ReadPLCIDFail")                               \
    X(ClearALLFlash, "ClearALLFlash")                               \
    X(ClearFlashFail, "ClearFlashFail")                             \
    X(ClearPLCsysProgramme, "ClearPLCsysProgramme")                 \
    X(WriteAddress, "WriteAddress")                                 \
    X(Error, "Error")                                               \
    X(SendFinish, "SendFinish")                                     \
    X(AdjustBT, "AdjustBT")                                         \
    X(MatchID, "MatchID")                                           \
    X(ReadPLCInfor, "ReadPLCInfor")                                 \
    X(ReadPLCID, "ReadPLCID")                                       \
    X(ClearsysProgramme, "ClearsysProgramme")                       \
    X(ReWaite, "ReWaite")                                           \
    X(Waite, "Waite ")                                              \
    X(TimeoutStop, "TimeoutStop")                                   \
    X(StopDownLoad, "StopDownLoad")                                 \
    X(DownLoadStop, "DownLoadStop")                                 \
    X(OpenCOMM, "OpenCOMM")                                         \
    X(CommOpenFail, "CommOpenFail")                                 \
    X(CommOpenSucess, "CommOpenSucess")                             \
    X(BTShowOne, "BTShowOne")                                       \
    X(BTShowTwo, "BTShowTwo")                                       \
    X(LinkPLC, "LinkPLC")                                           \
    X(FileNameCannotEmpty, "FileNameCannotEmpty")                   \
    X(FileName, "FileName")                                         \
    X(QZSeriesPLCTOOL, "QZSeriesPLCTOOL")                           \
    X(SysFileWrong, "SysFileWrong")                                 \
    X(ClearSysAreaFail, "ClearSysAreaFail")                         \
    X(CannotFreshFlsh, "CannotFreshFlsh")                           \
    X(AreaWrongStop, "AreaWrongStop")                               \
    X(WrongStop, "WrongStop")                                       \
    X(ReadHWVersion, "ReadHWVersion")                               \
    X(DownLoadFinish, "DownLoadFinish")                             \
    X(ReSend, "ReSend")                                             \
    X(Requist, "Requist")                                           \
    X(OverTimesStop, "OverTimesStop")                               \
    X(StateRegErr, "StateRegErr")                                   \
    X(ReadStateReg, "ReadStateReg")                                 \
    X(ReadUnlockBit, "ReadUnlockBit")                               \
    X(SysFileCannotOpen, "SysFileCannotOpen")                       \
    X(PortErrorReason, "PortErrorReason")                           \
    X(PortPermissionHint, "PortPermissionHint")                     \
    X(PortFailed, "PortFailed")                                     \
    X(IdentityWriteFail, "IdentityWriteFail")                       \
    X(FactoryIdInvalid, "FactoryIdInvalid")                         \
    X(AreaBeyondFile, "AreaBeyondFile")                             \
    X(ModemManagerHint, "ModemManagerHint")                         \
    X(CloseDuringRun, "CloseDuringRun")                             \
    X(StopAndQuit, "StopAndQuit")                                   \
    X(GoOn, "GoOn")                                                 \
    X(OpenLogFolder, "OpenLogFolder")                               \
    X(SysFileNotRegular, "SysFileNotRegular")                       \
    X(SysFileEmpty, "SysFileEmpty")                                 \
    X(DeviceNameTooLong, "DeviceNameTooLong")                       \
    X(RunTimeLimitStop, "RunTimeLimitStop")                         \
    X(BlankPagesSkipped, "BlankPagesSkipped")                       \
    X(VerifyReading, "VerifyReading")                               \
    X(VerifyFail, "VerifyFail")                                     \
    X(VerifyWritten, "VerifyWritten")                               \
    X(VerifyReadBack, "VerifyReadBack")                             \
    X(Verified, "Verified")                                         \
    X(VerifiedBytes, "VerifiedBytes")                               \
    X(HighRateRefused, "HighRateRefused")                           \
    X(IdentityPageOutsideRange, "IdentityPageOutsideRange")         \
    X(LanguageFileNotFound, "LanguageFileNotFound")                 \
    X(LanguageFileUnusable, "LanguageFileUnusable")                 \
    X(InterruptedRunFound, "InterruptedRunFound")                   \
    X(BlankPageNoJournal, "BlankPageNoJournal")                     \
    X(ResumeVersionUsed, "ResumeVersionUsed")                       \
    X(ResumeVersionUnknown, "ResumeVersionUnknown")                 \
    X(ResumeIdentityUsed, "ResumeIdentityUsed")                     \
    X(IdentityKept, "IdentityKept")                                 \
    X(JournalWriteFail, "JournalWriteFail")                         \
    X(ResumeQuestion, "ResumeQuestion")                             \
    X(LanguageMenu, "LanguageMenu")                                 \
    X(RecentFilesMenu, "RecentFilesMenu")                           \
    X(RecentFileMissing, "RecentFileMissing")                       \
    X(WholeLogCommand, "WholeLogCommand")                           \
    X(WholeLogTitle, "WholeLogTitle")                               \
    X(WholeLogFind, "WholeLogFind")                                 \
    X(StatusNoPort, "StatusNoPort")                                 \
    X(ModeFast, "ModeFast")                                         \
    X(ModeClassic, "ModeClassic")                                   \
    X(ModeVerify, "ModeVerify")                                     \
    X(ConnectingStatus, "ConnectingStatus")                         \
    X(NoAnswerHint, "NoAnswerHint")                                 \
    X(VerifyingStatus, "VerifyingStatus")                           \
    X(ResultFinished, "ResultFinished")                             \
    X(ResultStopped, "ResultStopped")                               \
    X(ResultRefused, "ResultRefused")                               \
    X(ResultFailed, "ResultFailed")                                 \
    X(ResultTimedOut, "ResultTimedOut")                             \
    X(ResultPortLost, "ResultPortLost")                             \
    X(RunLogWriteFail, "RunLogWriteFail")                           \
    X(LogFolderIs, "LogFolderIs")                                   \
    X(SimulationLabel, "SimulationLabel")                           \
    X(RunLogStart, "RunLogStart")                                   \
    X(SwitchOn, "SwitchOn")                                         \
    X(SwitchOff, "SwitchOff")                                       \
    X(UnlockingBlock, "UnlockingBlock")                             \
    X(BlockStaysLocked, "BlockStaysLocked")                         \
    X(JobFileWrong, "JobFileWrong")                                 \
    X(JobImageMismatch, "JobImageMismatch")                         \
    X(JobImageMissing, "JobImageMissing")                           \
    X(JobHashExpected, "JobHashExpected")                           \
    X(JobHashFound, "JobHashFound")                                 \
    X(JobUnsignedWarning, "JobUnsignedWarning")                     \
    X(JobUnsignedRefused, "JobUnsignedRefused")                     \
    X(JobKeyNotTrusted, "JobKeyNotTrusted")                         \
    X(JobKeyNotTrustedWarning, "JobKeyNotTrustedWarning")           \
    X(JobSignatureBad, "JobSignatureBad")                           \
    X(SysFileNeedsJob, "SysFileNeedsJob")                           \
    X(JobOpened, "JobOpened")                                       \
    X(JobSignedBy, "JobSignedBy")                                   \
    X(UnfinishedRunStopped, "UnfinishedRunStopped")                 \
    X(UnfinishedRunsSeveral, "UnfinishedRunsSeveral")               \
    X(BlankPageAfterFinished, "BlankPageAfterFinished")             \
    X(VersionPageUnprogrammed, "VersionPageUnprogrammed")           \
    X(FactoryBlankIdHint, "FactoryBlankIdHint")                     \
    X(StationLockValueUnknown, "StationLockValueUnknown")           \
    X(JobSeriesMismatch, "JobSeriesMismatch")                       \
    X(SysFileNegativeValue, "SysFileNegativeValue")

// Download-settings dialog captions, section COMFRM. `Hex` is read once for each of the five
// hexadecimal hints.
#define QZ_COMFRM_CAPTIONS(X)                           \
    X(DownLoadSet, "DownLoadSet")                       \
    X(CommSet, "CommSet")                               \
    X(PLCSeries, "PLCSeries")                           \
    X(PLCDownLoadAddress, "PLCDownLoadAddress")         \
    X(PLCDownLoadAddressInfo, "PLCDownLoadAddressInfo") \
    X(LowVerAddress, "LowVerAddress")                   \
    X(HighVerAddress, "HighVerAddress")                 \
    X(DownLoadFileAddress, "DownLoadFileAddress")       \
    X(StartAddress, "StartAddress")                     \
    X(ENDAddress, "ENDAddress")                         \
    X(Hex, "Hex")                                       \
    X(CancelButton, "CancelButton")                     \
    X(OKButton, "OKButton")                             \
    X(FastDownload, "FastDownload")                     \
    X(VerifyAfterDownload, "VerifyAfterDownload")

// Dialog messages from section COMFRM, in load order.
#define QZ_COMFRM_MESSAGES(X)                             \
    X(PleaseSertSeries, "PleaseSertSeries")               \
    X(AddressCannotNull, "AddressCannotNull")             \
    X(LowVerCannotNull, "LowVerCannotNull")               \
    X(HighVerCannotNull, "HighVerCannotNull")             \
    X(StartAddressCannotNull, "StartAddressCannotNull")   \
    X(EndAddressCannotNull, "EndAddressCannotNull")       \
    X(PLCDownLoadAddressErr, "PLCDownLoadAddressErr")     \
    X(DownLoadFormate, "DownLoadFormate")                 \
    X(FileStartAddressForamte, "FileStartAddressForamte") \
    X(FileEndAddressForamte, "FileEndAddressForamte")     \
    X(LowerVerAddressErr, "LowerVerAddressErr")           \
    X(HighVerAddressErr, "HighVerAddressErr")             \
    X(FileStartAddressErr, "FileStartAddressErr")         \
    X(FileEndAddressErr, "FileEndAddressErr")             \
    X(EndMustBigStart, "EndMustBigStart")                 \
    X(FileLenthMust, "FileLenthMust")                     \
    X(FileLenthSmall, "FileLenthSmall")                   \
    X(ExpectedIdCodeMissing, "ExpectedIdCodeMissing")     \
    X(SysFileTooShort, "SysFileTooShort")                 \
    X(SettingsUnreadable, "SettingsUnreadable")

// Dialog messages from section FRMMAIN, in load order.
#define QZ_COMFRM_MAIN_MESSAGES(X)                                \
    X(SetDownLoadParameter, "SetDownLoadParameter")               \
    X(StartAddressOverFileLenth, "StartAddressOverFileLenth")     \
    X(DownLoadBytesOverFileLenth, "DownLoadBytesOverFileLenth")   \
    X(EndAddressOverFileLenth, "EndAddressOverFileLenth")         \
    X(LowVerAddressOverFileLenth, "LowVerAddressOverFileLenth")   \
    X(HighVerAddressOverFileLenth, "HighVerAddressOverFileLenth") \
    X(DownLoadParameterError, "DownLoadParameterError")           \
    X(LowVerMustLowerHighVer, "LowVerMustLowerHighVer")           \
    X(SysFileCannotOpen, "SysFileCannotOpen")                     \
    X(SysFileNotRegular, "SysFileNotRegular")
