/*
 * Lists the COM ports by merging three sources: the Ports device class, the COM port device
 * interface, and the registry's SERIALCOMM map. They share `seen`, so the first source to report a
 * name wins. The two SetupAPI passes must therefore run before the registry pass, which knows only
 * names and would otherwise hide the descriptions and USB identity. USB details come from parsing
 * the device's instance id, with the parent device asked when a serial number is lacking. The
 * merged list is sorted by port number at the end.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// Need the types from windows.h.
#include <cfgmgr32.h>
#include <setupapi.h>
// Makes the headers below define their GUIDs and property keys rather than
// only declare them.
#include <initguid.h>

#include <devguid.h>
#include <devpkey.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "discovery.hpp"
#include "text_windows.hpp"
#include "usb_instance_id.hpp"

namespace quorvane {

namespace {

// A std::wstring can carry NULs inside its length. They go before the empty test, so a text of
// nothing but NULs counts as absent.
std::optional<std::string> non_empty(std::wstring text) {
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    if (text.empty()) return std::nullopt;
    return narrow(text);
}

std::optional<std::string> registry_property(HDEVINFO set, SP_DEVINFO_DATA& device,
                                             DWORD property) {
    DWORD type = 0, size = 0;
    // With no buffer this call only reports the size needed. It fails even when the property
    // exists, so `size` is tested and not the result.
    SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    // `size` counts bytes. "COM3" with its NUL is 10 bytes, giving 5 + 1 = 6 characters; the extra
    // one stays zero and ends the text even if the stored value has no terminator.
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type,
                                           reinterpret_cast<BYTE*>(buffer.data()), size, nullptr) ||
        (type != REG_SZ && type != REG_MULTI_SZ)) {
        return std::nullopt;
    }
    // The first string of a list is the one that matters here.
    buffer.resize(wcsnlen(buffer.c_str(), buffer.size()));
    return non_empty(buffer);
}

// The product name the device itself reports over USB (Windows 7 and later).
std::optional<std::string> bus_reported_description(HDEVINFO set, SP_DEVINFO_DATA& device) {
    DEVPROPTYPE type = 0;
    DWORD size = 0;
    // Again a call for the size alone, as in registry_property; this API reports DEVPROP types
    // instead of REG ones.
    SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_BusReportedDeviceDesc, &type, nullptr,
                              0, &size, 0);
    if (size == 0) return std::nullopt;
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (!SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                   reinterpret_cast<BYTE*>(buffer.data()), size, nullptr, 0) ||
        type != DEVPROP_TYPE_STRING) {
        return std::nullopt;
    }
    buffer.resize(wcsnlen(buffer.c_str(), buffer.size()));
    return non_empty(buffer);
}

std::optional<std::string> instance_id_of(DEVINST instance) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    // The length passed is one less than the array holds, so the last character stays zero and the
    // id is always terminated.
    if (CM_Get_Device_IDW(instance, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return std::nullopt;
    return non_empty(id);
}

std::optional<std::string> port_name(HDEVINFO set, SP_DEVINFO_DATA& device) {
    const HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    // This function signals failure with INVALID_HANDLE_VALUE, not with null.
    if (key == INVALID_HANDLE_VALUE) return std::nullopt;
    wchar_t name[256] = {};
    // The size is in bytes and leaves out the last character: 512 - 2 = 510. Registry strings may
    // lack a terminator, and the zeroed array then supplies it.
    DWORD size = sizeof name - sizeof(wchar_t), type = 0;
    const LONG status =
        RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    return non_empty(name);
}

// USB ids, serial and place; the serial of a composite device's function is
// the parent device's.
void describe_usb(HDEVINFO set, SP_DEVINFO_DATA& device, PortInfo& info) {
    const auto instance = instance_id_of(device.DevInst);
    if (!instance) return;
    auto id = parse_usb_instance_id(*instance);
    // A port whose instance id does not parse as a USB one keeps its name and descriptions, while
    // its ids, serial, path and hwid stay absent.
    if (!id) return;
    DEVINST parent = 0;
    if (!id->serial && CM_Get_Parent(&parent, device.DevInst, 0) == CR_SUCCESS) {
        if (const auto parent_instance = instance_id_of(parent)) {
            const auto parent_id = parse_usb_instance_id(*parent_instance);
            // The parent may just as well be a hub. Only a parent with the same vendor and product
            // is the same device, so a hub's serial number is never taken for the board's.
            if (parent_id && parent_id->vid == id->vid && parent_id->pid == id->pid) {
                id->serial = parent_id->serial;
            }
        }
    }
    const auto paths = registry_property(set, device, SPDRP_LOCATION_PATHS);
    info.vid = id->vid;
    info.pid = id->pid;
    info.serial_number = id->serial;
    info.usb_path = paths ? usb_location(*paths) : std::nullopt;
    // Built last, because the text draws on the serial number possibly taken from the parent and
    // on the path set just above.
    info.hwid = usb_hwid_text(*id, info.usb_path);
}

// Every present device of one class or interface whose port name is COMn.
void add_setupapi_ports(const GUID& guid, DWORD flags, std::vector<PortInfo>& ports,
                        std::set<std::string>& seen) {
    // `flags` decides how the GUID is read: 0 makes it a setup class, DIGCF_DEVICEINTERFACE an
    // interface class. DIGCF_PRESENT leaves out devices that were once installed but are now
    // unplugged.
    const HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | flags);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA device{};
    // SetupAPI checks this size and rejects the structure if it is not set before the first call.
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        // The insert stands last in the test below, so only COM names enter `seen`, and a name
        // found by an earlier pass is skipped.
        const auto name = port_name(set, device);
        // The Ports class also holds printer ports.
        if (!name || name->rfind("COM", 0) != 0 || !seen.insert(*name).second) continue;
        PortInfo info;
        info.device = *name;
        info.description = registry_property(set, device, SPDRP_FRIENDLYNAME);
        if (!info.description) info.description = registry_property(set, device, SPDRP_DEVICEDESC);
        info.manufacturer = registry_property(set, device, SPDRP_MFG);
        info.product = bus_reported_description(set, device);
        describe_usb(set, device, info);
        ports.push_back(std::move(info));
    }
    SetupDiDestroyDeviceInfoList(set);
}

// The serial ports the drivers have announced, whether or not the device
// manager describes them (virtual ports, ports mapped by a compatibility
// layer): names only.
void add_serialcomm_ports(std::vector<PortInfo>& ports, std::set<std::string>& seen) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return;
    }
    for (DWORD i = 0;; ++i) {
        wchar_t value_name[256] = {};
        wchar_t data[256] = {};
        // The name size is in characters, the data size in bytes. The call overwrites both with
        // the lengths it found, so they must be set afresh for each value.
        DWORD name_size = 255, data_size = sizeof data - sizeof(wchar_t), type = 0;
        const LONG status = RegEnumValueW(key, i, value_name, &name_size, nullptr, &type,
                                          reinterpret_cast<BYTE*>(data), &data_size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS || type != REG_SZ) continue;
        const auto name = non_empty(data);
        if (!name || !seen.insert(*name).second) continue;
        PortInfo info;
        info.device = *name;
        ports.push_back(std::move(info));
    }
    RegCloseKey(key);
}

// COM2 before COM10.
bool by_port_number(const PortInfo& a, const PortInfo& b) {
    const auto number = [](const std::string& name) {
        const auto digits = name.find_first_of("0123456789");
        return digits == std::string::npos ? 0UL : std::strtoul(name.c_str() + digits, nullptr, 10);
    };
    const auto na = number(a.device), nb = number(b.device);
    // Equal numbers fall back to the name, so different names never tie; a name without digits
    // counts as 0.
    return na != nb ? na < nb : a.device < b.device;
}

}  // namespace

std::vector<PortInfo> list_serial_ports() {
    std::vector<PortInfo> ports;
    std::set<std::string> seen;
    add_setupapi_ports(GUID_DEVCLASS_PORTS, 0, ports, seen);
    add_setupapi_ports(GUID_DEVINTERFACE_COMPORT, DIGCF_DEVICEINTERFACE, ports, seen);
    add_serialcomm_ports(ports, seen);
    std::sort(ports.begin(), ports.end(), by_port_number);
    return ports;
}

}  // namespace quorvane
