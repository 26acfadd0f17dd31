/*
 * Checks a message log that holds at most 17 entries and drops the oldest when another arrives.
 * The numbered messages carry their own line ends, so the text of the log must equal the same
 * messages joined with nothing between them. A listener set on the log hears of each message as it
 * is added, including one the log drops later.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/MessageLog.h"

namespace qz {
namespace {

std::string Message(int n) {
    return "message " + std::to_string(n) + "\r\n";
}

std::string Joined(int first, int last) {
    std::string text;
    for (int n = first; n <= last; ++n) text += Message(n);
    return text;
}

TEST(MessageLog, FillsTheSlotsInOrder) {
    MessageLog log;
    EXPECT_EQ(log.Text(), "");
    for (int n = 1; n <= 17; ++n) log.AddMessage(Message(n));
    EXPECT_EQ(log.Count(), 17);
    EXPECT_EQ(log.LogLines().front(), Message(1));
    EXPECT_EQ(log.LogLines().back(), Message(17));
    EXPECT_EQ(log.Text(), Joined(1, 17));
}

TEST(MessageLog, EighteenthMessageDropsTheFirst) {
    MessageLog log;
    for (int n = 1; n <= 18; ++n) log.AddMessage(Message(n));
    EXPECT_EQ(log.Count(), 17);
    EXPECT_EQ(log.Text(), Joined(2, 18));
    for (int n = 19; n <= 40; ++n) log.AddMessage(Message(n));
    // 40 messages went in and 17 stay, so the oldest one left is 40 - 17 + 1 = 24.
    EXPECT_EQ(log.Text(), Joined(24, 40));
}

TEST(MessageLog, AMessageWithSeveralLineEndsTakesOneSlot) {
    MessageLog log;
    log.AddMessage("first\r\n");
    log.AddMessage("\r\nConnecting\r\n");
    log.AddMessage("no line end");
    log.AddMessage("last\r\n");
    EXPECT_EQ(log.Count(), 4);
    EXPECT_EQ(log.LogLines()[1], "\r\nConnecting\r\n");
    EXPECT_EQ(log.Text(), "first\r\n\r\nConnecting\r\nno line endlast\r\n");
    // Four entries and 14 more make 18, one over the limit: "first" goes and the old index 1
    // becomes index 0.
    for (int n = 0; n < 14; ++n) log.AddMessage("x");
    EXPECT_EQ(log.LogLines()[0], "\r\nConnecting\r\n");
}

TEST(MessageLog, TellsItsListenerEveryMessage) {
    MessageLog log;
    std::vector<std::string> seen;
    log.SetOnMessage([&](std::string_view text) { seen.emplace_back(text); });
    for (int n = 1; n <= 18; ++n) log.AddMessage(Message(n));
    ASSERT_EQ(seen.size(), 18u);
    EXPECT_EQ(seen.front(), Message(1));
    EXPECT_EQ(seen.back(), Message(18));
}

}  // namespace
}  // namespace qz
