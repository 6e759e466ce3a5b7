/*
 * Covers how the agent finds a board among the system's serial ports. A port's description gives
 * it a score, the scores give an order, and a request then settles on the port already open, the
 * one it names, or the best of a scan. The first tests call these steps directly with made-up
 * ports; the ScanTest ones go through the link, which also reports a scan to the frontend.
 */
#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "discovery.hpp"

using namespace quorvane;
using quorvane::testing::AgentTest;

namespace {

// Lets a row give only the details it needs. The parameters are not in the order of PortInfo's
// fields: vid and hwid come before product here.
PortInfo port(std::string device, std::optional<std::string> description = {},
              std::optional<std::string> manufacturer = {}, std::optional<std::uint16_t> vid = {},
              std::optional<std::string> hwid = {}, std::optional<std::string> product = {}) {
    return PortInfo{std::move(device),  std::move(description), std::move(manufacturer),
                    std::move(product), std::move(hwid),        vid};
}

// The exact sums are fixed, not just their order, so a changed weight has to be changed here as
// well. What matters to a scan is the mark at 0: a bare /dev/ttyS0 sits on it and is not offered,
// and the Bluetooth and internal modem rows lie below.
TEST(PortScore, RanksBoardsAboveOtherPorts) {
    const struct {
        PortInfo port;
        int score;
    } cases[] = {
        {port("/dev/ttyACM0", "ttyACM0", "Arduino (www.arduino.cc)", 0x2341,
              "USB VID:PID=2341:0043 SER=75833353 LOCATION=1-1.2:1.0"),
         340},
        {port("/dev/ttyUSB0", "USB Serial", "QinHeng", 0x1A86,
              "USB VID:PID=1A86:7523 LOCATION=1-2"),
         200},
        {port("/dev/rfcomm0", "Bluetooth serial link"), -120},
        {port("/dev/ttyS0"), 0},
        {port("/dev/cu.usbmodem14101", "IOUSBHostDevice"), 40},
        {port("/dev/ttyS4", "Internal modem"), -40},
        {port("COM3", "Silicon Labs CP210x USB to UART Bridge", "Silicon Labs", 0x10C4), 160},
        {port("/dev/ttyUSB1", "FT232R", "FTDI", 0x0403), 200},
        {port("/dev/ttyACM1", {}, {}, 0x2A03, {}, "ARDUINO UNO"), 340},
    };
    for (const auto& c : cases) EXPECT_EQ(port_score(c.port), c.score) << c.port.device;
}

// Higher scores come first, and equal ones go by device name in descending order: both USB ports
// have 200, so ttyUSB1 precedes ttyUSB0 although it was listed later.
TEST(ScorePorts, KeepsEveryPortInTheScansOrderWithItsScore) {
    const std::vector<PortInfo> ports = {
        port("/dev/ttyUSB0", "USB Serial", {}, 0x1A86),
        port("/dev/ttyS0"),
        port("/dev/rfcomm0", "bluetooth"),
        port("/dev/ttyUSB1", "USB Serial", {}, 0x1A86),
        port("/dev/ttyACM0", {}, "Arduino", 0x2341),
    };
    std::vector<std::pair<std::string, int>> seen;
    for (const auto& [info, score] : score_ports(ports)) seen.emplace_back(info.device, score);
    const std::vector<std::pair<std::string, int>> expected = {
        {"/dev/ttyACM0", 340}, {"/dev/ttyUSB1", 200},  {"/dev/ttyUSB0", 200},
        {"/dev/ttyS0", 0},     {"/dev/rfcomm0", -120},
    };
    EXPECT_EQ(seen, expected);
    // The scan offers exactly those above 0, in the same order.
    EXPECT_EQ(rank_ports(ports),
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB1", "/dev/ttyUSB0"}));
}

// Which port a request uses, without any port opened; the system is listed
// only when a scan is asked for.
TEST(ChoosePort, OpenPortThenNamedPortThenScan) {
    int listings = 0;
    // Counts its calls, so a row can prove that the system was not listed. Of its two ports only
    // ttyUSB0 scores above 0, which is why ttyS0 is missing from the candidates.
    const PortLister list = [&listings] {
        ++listings;
        return std::vector<PortInfo>{port("/dev/ttyS0"), port("/dev/ttyUSB0", "USB Serial")};
    };
    const PortLister none = [] { return std::vector<PortInfo>{}; };
    // A port that is open wins even over a different one named in the request. With neither an
    // open port nor a request nothing is chosen, and no scan is made.
    const struct {
        std::optional<std::string> open_port;
        std::optional<std::string> requested;
        const PortLister& lister;
        std::optional<std::string> chosen;
        bool scanned;
        std::vector<std::string> candidates;
    } cases[] = {
        {"/dev/ttyACM0", "/dev/ttyUSB3", list, "/dev/ttyACM0", false, {}},
        {"/dev/ttyACM0", "auto_scan", list, "/dev/ttyACM0", false, {}},
        {std::nullopt, "/dev/ttyUSB3", list, "/dev/ttyUSB3", false, {}},
        {std::nullopt, std::nullopt, list, std::nullopt, false, {}},
        {std::nullopt, "auto_scan", list, "/dev/ttyUSB0", true, {"/dev/ttyUSB0"}},
        {std::nullopt, "auto_scan", none, std::nullopt, true, {}},
    };
    for (const auto& c : cases) {
        listings = 0;
        const PortChoice choice = choose_port(c.open_port, c.requested, c.lister);
        const std::string shown = c.open_port.value_or("-") + " " + c.requested.value_or("-");
        EXPECT_EQ(choice.port, c.chosen) << shown;
        EXPECT_EQ(choice.scanned, c.scanned) << shown;
        EXPECT_EQ(choice.candidates, c.candidates) << shown;
        // The table holds references, so comparing addresses tells which lister a row used; the
        // other one does not count.
        if (&c.lister == &list) {
            EXPECT_EQ(listings, c.scanned ? 1 : 0) << shown;
        }
    }
}

class ScanTest : public AgentTest {};

TEST_F(ScanTest, SortsByScoreThenNameDescendingAndReportsCandidates) {
    set_port_lister([] {
        return std::vector<PortInfo>{
            port("/dev/ttyUSB0", "USB Serial", {}, 0x1A86),
            port("/dev/ttyS0"),
            port("/dev/ttyUSB1", "USB Serial", {}, 0x1A86),
            port("/dev/ttyACM0", {}, "Arduino", 0x2341),
            port("/dev/rfcomm0", "bluetooth"),
        };
    });
    EXPECT_EQ(link_->pick_port("auto_scan"), "/dev/ttyACM0");
    EXPECT_EQ(
        frontend_->next(),
        R"({"type": "serial_scan", "content": ["/dev/ttyACM0", "/dev/ttyUSB1", "/dev/ttyUSB0"]})");
}

TEST_F(ScanTest, NameTieBreakIsByCharacterCode) {
    set_port_lister([] {
        return std::vector<PortInfo>{port("COM10", "USB Serial"), port("COM9", "USB Serial")};
    });
    // Names are compared as text: "9" sorts after "1", so in descending order COM9 comes before
    // COM10.
    EXPECT_EQ(link_->pick_port("auto_scan"), "COM9");
    EXPECT_EQ(frontend_->next(), R"({"type": "serial_scan", "content": ["COM9", "COM10"]})");
}

TEST_F(ScanTest, OnlyUnlikelyPortsGiveAnEmptyListAndNone) {
    set_port_lister([] { return std::vector<PortInfo>{port("/dev/ttyS0")}; });
    EXPECT_EQ(link_->pick_port("auto_scan"), std::nullopt);
    // Ports were found but none is likely, so the frontend is sent an empty list. When the system
    // lists no ports at all, as in the next test, no message is sent.
    EXPECT_EQ(frontend_->next(), R"({"type": "serial_scan", "content": []})");
}

TEST_F(ScanTest, NoPortsOrExplicitChoiceSendNothing) {
    EXPECT_EQ(link_->pick_port("auto_scan"), std::nullopt);  // the fixture lists no ports
    EXPECT_EQ(link_->pick_port("/dev/ttyUSB3"), "/dev/ttyUSB3");
    EXPECT_EQ(link_->pick_port(std::nullopt), std::nullopt);
    EXPECT_TRUE(frontend_->drain().empty());
}

}  // namespace
