/*
 * Checks the parsing of Windows device instance ids into USB ids, serial and interface number, and
 * of location paths into bus and port numbers. The last test joins both results into one hardware
 * id line. Input that names no USB device must give an empty optional, not an exception or a
 * partial result.
 */
#include "usb_instance_id.hpp"

#include <gtest/gtest.h>

using namespace quorvane;

namespace {

// A last field with ampersands, such as 5&2b4f1d3&0&2, was made up by Windows and is no serial.
// FTDIBUS ids separate their parts with plus signs and carry the serial as the third. Interface
// numbers are hexadecimal: MI_0A is 10.
TEST(UsbInstanceId, ReadsIdsAndSerialOfTheBusesThatCarryThem) {
    const struct {
        const char* instance_id;
        std::uint16_t vid, pid;
        std::optional<std::string> serial;
        std::optional<int> interface_number;
    } cases[] = {
        {"USB\\VID_2341&PID_0043\\75735323231351F0F1E1",
         0x2341,
         0x0043,
         "75735323231351F0F1E1",
         {}},
        // Lower case and a revision field as some drivers write them.
        {"usb\\vid_1a86&pid_7523&rev_0254\\5&2b4f1d3&0&2", 0x1A86, 0x7523, {}, {}},
        // One function of a composite device: the serial is the parent's.
        {"USB\\VID_2341&PID_8036&MI_00\\6&3A7F1C2&0&0000", 0x2341, 0x8036, {}, 0},
        {"USB\\VID_2A03&PID_0043&MI_0A\\6&3A7F1C2&0&000A", 0x2A03, 0x0043, {}, 10},
        {"FTDIBUS\\VID_0403+PID_6001+A6008ISPA\\0000", 0x0403, 0x6001, "A6008ISPA", {}},
        {"FTDIBUS\\VID_0403+PID_6001\\0000", 0x0403, 0x6001, {}, {}},
    };
    for (const auto& c : cases) {
        const auto id = parse_usb_instance_id(c.instance_id);
        // An assertion, since the lines below dereference the optional.
        ASSERT_TRUE(id) << c.instance_id;
        EXPECT_EQ(id->vid, c.vid) << c.instance_id;
        EXPECT_EQ(id->pid, c.pid) << c.instance_id;
        EXPECT_EQ(id->serial, c.serial) << c.instance_id;
        EXPECT_EQ(id->interface_number, c.interface_number) << c.instance_id;
    }
}

TEST(UsbInstanceId, OtherBusesAndDamagedIdsGiveNothing) {
    for (const char* instance_id : {
             "ACPI\\PNP0501\\1",                   // a motherboard port
             "BTHENUM\\{00001101-0000}_LOCALMFG",  // Bluetooth serial link
             "ROOT\\PORTS\\0000",                  // a virtual port driver
             "USB\\VID_2341\\1234",                // no product id
             "USB\\VID_23G1&PID_0043\\1234",       // not hexadecimal
             "USB\\VID_&PID_0043\\1234",
             "USB",
             "",
         }) {
        EXPECT_FALSE(parse_usb_instance_id(instance_id)) << instance_id;
    }
}

TEST(UsbInstanceId, LocationCountsRootHubsFromOneAndJoinsHubPorts) {
    // USBROOT(0) becomes bus 1, and the ports 1 and 2 are joined by a point after the dash.
    EXPECT_EQ(usb_location("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(2)"), "1-1.2");
    EXPECT_EQ(usb_location("PCIROOT(0)#PCI(1D00)#USBROOT(1)#USB(4)"), "2-4");
    // USBMI names a function within the device, not a port, so it adds nothing to the location.
    EXPECT_EQ(usb_location("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USBMI(0)"), "1-3");
    EXPECT_EQ(usb_location("ACPI(_SB_)#ACPI(PCI0)#ACPI(UAR1)"), std::nullopt);
    // A root hub with no port after it is not a device's location.
    EXPECT_EQ(usb_location("PCIROOT(0)#USBROOT(0)"), std::nullopt);
    EXPECT_EQ(usb_location(""), std::nullopt);
}

TEST(UsbInstanceId, HardwareIdTextMatchesTheOtherSystemsListing) {
    UsbInstanceId id{0x2341, 0x0043, "75833353", std::nullopt};
    EXPECT_EQ(usb_hwid_text(id, "1-1.2"), "USB VID:PID=2341:0043 SER=75833353 LOCATION=1-1.2");
    // The interface is appended to the location as :1. and its number, so interface 0 must still
    // count as present.
    id.interface_number = 0;
    EXPECT_EQ(usb_hwid_text(id, "1-1.2"), "USB VID:PID=2341:0043 SER=75833353 LOCATION=1-1.2:1.0");
    // An absent serial or location drops its whole label, not just the value.
    EXPECT_EQ(usb_hwid_text({0x1A86, 0x7523, std::nullopt, std::nullopt}, std::nullopt),
              "USB VID:PID=1A86:7523");
}

}  // namespace
