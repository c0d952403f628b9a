// os_log: printf formatting, every message kept in order for tests.
#include <gtest/gtest.h>

#include <os/log.h>

#include <DriverKitStandIn/LogCapture.h>

TEST(OsLog, MessagesAreFormattedAndKeptInOrder)
{
    driverkit::LogCapture::clear();
    // printf conversions: %s, %d and %X are expanded, and the trailing newline is kept in the
    // stored line.
    os_log(OS_LOG_DEFAULT, "%s: Failed to start super!, Error: %d (0x%X)\n", "Start_Impl", -536870212,
           0xE00002BCu);
    os_log_error(OS_LOG_DEFAULT, "VQXDriverUserClient::Stop_Impl(provider)");
    // %04llx pads 0xabc to "0abc", and %5.2f gives " 1.50" at width 5.
    os_log_debug(OS_LOG_DEFAULT, "%04llx|%5.2f", 0xabcULL, 1.5);

    auto lines = driverkit::LogCapture::lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Start_Impl: Failed to start super!, Error: -536870212 (0xE00002BC)\n");
    EXPECT_EQ(lines[1], "VQXDriverUserClient::Stop_Impl(provider)");
    EXPECT_EQ(lines[2], "0abc| 1.50");
    // contains matches part of any stored line.
    EXPECT_TRUE(driverkit::LogCapture::contains("Failed to start super!"));
    EXPECT_FALSE(driverkit::LogCapture::contains("not logged"));

    driverkit::LogCapture::clear();
    EXPECT_TRUE(driverkit::LogCapture::lines().empty());
}

TEST(OsLog, LongMessagesAreKeptWhole)
{
    driverkit::LogCapture::clear();
    std::string longText(5000, 'x');
    // 5000 characters plus "!" come back as one line, not cut short.
    os_log(OS_LOG_DEFAULT, "%s!", longText.c_str());
    auto lines = driverkit::LogCapture::lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], longText + "!");
}
