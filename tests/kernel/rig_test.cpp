// The agent on a real kernel's USB serial drivers: one table of cases, each
// on the FTDI adapter (ftdi_sio) and the CDC-ACM board (cdc_acm) where that
// makes sense, all in one boot of the emulated machine.
//
// QUORVANE_SKIP_KERNEL_RIG=1 skips it on a machine that is known not to run
// it; anywhere else a rig that cannot boot fails every case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>

#include <nlohmann/json.hpp>

#include "files.hpp"
#include "rig_case.hpp"
#include "wait.hpp"
#include "wire_texts.hpp"

namespace quorvane::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string RUNNING = R"({"type": "state", "content": "running"})";
const std::string FLASH = R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}})";

std::string check_on(const std::string& port) {
    return R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": ")" + port +
           R"("})";
}

const char* name_of(Adapter a) {
    return a == Adapter::ftdi ? "ftdi" : "acm";
}

void report(const std::string& what, Adapter a, double seconds) {
    std::cout << "[rig] " << what << " (" << name_of(a) << "): " << seconds << " s" << std::endl;
    ::testing::Test::RecordProperty(what, std::to_string(seconds));
}

// A key pressed and let go on the board behind the case's adapter reaches the frontend.
void tap(RigCase& c, int key) {
    VboardControl& board = c.machine().board(c.adapter());
    board.command("press " + std::to_string(key));
    EXPECT_EQ(c.next(), input(key, 1));
    board.command("release " + std::to_string(key));
    EXPECT_EQ(c.next(), input(key, 0));
}

// --- the cases ---------------------------------------------------------------------

// What the kernel and udev say about the adapter: the ids and serial number
// in sysfs, the by-id link, the device's group.
void metadata(RigCase& c) {
    const std::string tty = c.port(0).substr(5);
    const GuestResult r =
        c.machine().guest("d=$(readlink -f /sys/class/tty/" + tty +
                          "/device); while [ ! -e $d/idVendor ]; do d=${d%/*}; done; "
                          "cat $d/idVendor $d/idProduct $d/serial; readlink -f " +
                          c.by_id() + "; stat -c '%G %a' " + c.port(0));
    const std::string ids =
        c.adapter() == Adapter::ftdi ? "0403\n6001\nRIGFTDI01\n" : "2341\n0043\nRIGACM0001\n";
    EXPECT_EQ(r.output, ids + c.port(0) + "\ndialout 660\n");
}

// Both adapters plugged in: the automatic scan ranks the Arduino-id board first.
void ranking(RigCase& c) {
    c.start_agent();
    c.send(R"({"type": "check", "content": {"firmware": "tm1638"}})");
    EXPECT_EQ(c.next(), R"({"type": "serial_scan", "content": ["/dev/ttyACM0", "/dev/ttyUSB0"]})");
    EXPECT_EQ(c.next(), connected_on("/dev/ttyACM0"));
    EXPECT_EQ(c.next(), status("flashed"));
}

// check, run, output on the display and keys back, through the kernel's tty.
void session(RigCase& c) {
    c.start_agent();
    c.check_board(c.port(0));
    c.send(R"({"type": "run", "content": {"firmware": "tm1638"}})");
    EXPECT_EQ(c.next(), RUNNING);
    c.send(R"({"type": "output", "content": "HELLO 42"})");
    EXPECT_EQ(c.machine().board(c.adapter()).await_reply("display", "ok |HELL0 42|", 20s),
              "ok |HELL0 42|");
    tap(c, 3);
}

// The real avrdude through the guest's tty: the bootloader runs only because
// the adapter's DTR rise resets the board.
void flash(RigCase& c) {
    c.start_agent();
    c.check_board(c.port(0));
    const auto started = Clock::now();
    c.send(FLASH);
    ASSERT_EQ(c.next(90s), flash_success);
    report("flash to success", c.adapter(), seconds_since(started));
    EXPECT_EQ(c.next(), status("connected"));
    EXPECT_EQ(c.next(), status("flashed"));
    tap(c, 6);
}

// An image of the frontend's own that is not the firmware named: after the
// flash the board is asked, and its answer is believed; the bundled image
// then brings the board back.
void flash_own_image(RigCase& c) {
    c.start_agent();
    c.check_board(c.port(0));
    const nlohmann::json own = {{"type", "flash"},
                                {"content", {{"model", "uno"}, {"firmware", "tm1638"}}},
                                {"execution_mode", "accelerate"},
                                {"hex", read_file(RIG_OTHER_HEX).value_or("")}};
    c.send(own.dump());
    ASSERT_EQ(c.next(90s), flash_success);
    EXPECT_EQ(c.next(), status("connected"));
    EXPECT_EQ(c.next(), status("wrong_firmware"));
    c.send(FLASH);
    ASSERT_EQ(c.next(90s), flash_success);
    EXPECT_EQ(c.next(), status("connected"));
    EXPECT_EQ(c.next(), status("flashed"));
}

// The same without the reset: avrdude finds no bootloader and the flash fails.
void flash_without_reset(RigCase& c) {
    c.start_agent();
    c.check_board(c.port(0));
    c.machine().set_dtr_reset(c.adapter(), false);
    c.send(FLASH);
    EXPECT_EQ(c.next(90s), flash_fail);
    c.machine().set_dtr_reset(c.adapter(), true);
}

// Unplugged and put back: the board comes back under the same name, and its
// firmware is confirmed again.
void replug_after(RigCase& c, std::chrono::milliseconds pause) {
    c.start_agent();
    c.check_board(c.port(0));
    const auto unplugged = Clock::now();
    c.machine().replug(c.adapter(), pause);
    ASSERT_EQ(c.next(), status("reconnecting"));
    ASSERT_EQ(c.next(), status("connected"));
    ASSERT_EQ(c.next(), status("flashed"));
    report("replug (" + std::to_string(pause.count()) + " ms) to flashed", c.adapter(),
           seconds_since(unplugged) - std::chrono::duration<double>(pause).count());
    EXPECT_EQ(
        c.machine()
            .guest("ls -l /proc/$(cat /run/rig-case/agent)/fd | grep -q ' " + c.port(0) + "$'")
            .status,
        0)
        << "the agent does not hold " << c.port(0);
    tap(c, 2);
}

void replug_soon(RigCase& c) {
    replug_after(c, 500ms);
}
void replug_late(RigCase& c) {
    replug_after(c, 3s);
}

// Another program keeps the old tty open (a serial monitor left running), so
// the board comes back under the next number; the agent follows it there.
void renumbered(RigCase& c) {
    c.start_agent();
    c.check_board(c.port(0));
    ASSERT_EQ(c.machine()
                  .guest("start holder sh -c 'trap \"\" HUP; exec sleep 600 <>" + c.port(0) + "'")
                  .status,
              0);
    ASSERT_TRUE(eventually(
        [&] {
            return c.machine()
                       .guest("ls -l /proc/$(cat /run/rig-case/holder)/fd | grep -q " + c.port(0))
                       .status == 0;
        },
        20s));
    const auto unplugged = Clock::now();
    c.machine().replug(c.adapter(), 500ms);
    EXPECT_TRUE(c.await_tty(1));
    ASSERT_EQ(c.next(), status("reconnecting"));
    ASSERT_EQ(c.next(), connected_on(c.port(1)));
    ASSERT_EQ(c.next(), status("flashed"));
    report("renumbered replug (500 ms) to flashed", c.adapter(), seconds_since(unplugged) - 0.5);
    tap(c, 5);
}

// Unplugged for good: the agent gives up after its retries.
void lost(RigCase& c) {
    c.start_agent();
    c.check_board(c.port(0));
    c.machine().unplug(c.adapter());
    EXPECT_EQ(c.next(), status("reconnecting"));
    EXPECT_EQ(c.next(60s), status("disconnected"));
}

// A user without the device's group is told how to get access; one in the
// group gets the board.
void access(RigCase& c) {
    c.start_agent(GuestUser::outsider);
    c.send(check_on(c.port(0)));
    EXPECT_EQ(c.next(), status("disconnected"));
    const std::string notice = "NOTICE:quorvane:board_access:";
    EXPECT_TRUE(eventually([&] { return c.agent_log().find(notice) != std::string::npos; }, 20s))
        << c.agent_log();
    const std::string log = c.agent_log();
    const std::size_t at = log.find(notice);
    EXPECT_NE(log.substr(at, log.find('\n', at) - at).find("dialout"), std::string::npos) << log;
    std::string left;
    ASSERT_TRUE(c.end_guest_programs(left)) << left;

    c.start_agent(GuestUser::member);
    c.check_board(c.port(0));
    EXPECT_EQ(c.agent_log().find(notice), std::string::npos) << c.agent_log();
}

struct Row {
    std::string name;
    Adapter adapter;
    std::function<void(RigCase&)> run;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name << " on " << name_of(row.adapter);
}

std::vector<Row> rows() {
    const std::pair<const char*, void (*)(RigCase&)> each[] = {
        {"metadata", metadata},
        {"session", session},
        {"flash", flash},
        {"flash_own_image", flash_own_image},
        {"flash_without_reset", flash_without_reset},
        {"replug_soon", replug_soon},
        {"replug_late", replug_late},
        {"renumbered", renumbered},
        {"lost", lost},
        {"access", access},
    };
    std::vector<Row> table{{"ranking", Adapter::acm, ranking}};
    for (const auto& [name, run] : each) {
        for (Adapter a : {Adapter::ftdi, Adapter::acm}) table.push_back({name, a, run});
    }
    return table;
}

// --- the harness -------------------------------------------------------------------

bool rig_unwanted() {
    const char* skip = std::getenv("QUORVANE_SKIP_KERNEL_RIG");
    return skip && *skip && std::string(skip) != "0";
}

class KernelRig : public ::testing::TestWithParam<Row> {
  public:
    static void SetUpTestSuite() {
        if (rig_unwanted()) return;
        const auto started = Clock::now();
        try {
            machine_ = std::make_unique<RigMachine>(RigMachine::Paths{
                RIG_DIR, RIG_GUEST_SH, RIG_GUEST_EXE, RIG_VBOARD_EXE, RIG_FIRMWARE_HEX});
            std::cout << "[rig] boot to ready: " << seconds_since(started) << " s" << std::endl;
        } catch (const std::exception& e) {
            boot_error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        if (machine_) {
            std::cout << "[rig] QEMU peak memory: " << machine_->qemu_peak_kib() / 1024 << " MiB"
                      << std::endl;
        }
        machine_.reset();
    }

  protected:
    void SetUp() override {
        if (rig_unwanted()) GTEST_SKIP() << "QUORVANE_SKIP_KERNEL_RIG is set";
        ASSERT_TRUE(machine_) << "the rig did not boot: " << boot_error_;
        case_ = std::make_unique<RigCase>(*machine_, GetParam().adapter);
        for (Adapter a : {Adapter::ftdi, Adapter::acm}) {
            ASSERT_TRUE(RigCase(*machine_, a).restore_adapter())
                << name_of(a) << " is not back as it was\n"
                << machine_->diagnostics();
        }
        started_ = Clock::now();
    }
    void TearDown() override {
        if (!case_) return;
        std::cout << "[rig] case " << GetParam().name << " (" << name_of(GetParam().adapter)
                  << "): " << seconds_since(started_) << " s" << std::endl;
        if (HasFailure()) {
            std::cout << "agent log:\n" << case_->agent_log() << "\n" << machine_->diagnostics();
            for (Adapter a : {Adapter::ftdi, Adapter::acm}) {
                std::cout << "\n--- board behind " << name_of(a) << ": "
                          << machine_->board(a).command("status").value_or("(no answer)");
            }
            std::cout << std::endl;
        }
        std::string left;
        EXPECT_TRUE(case_->end_guest_programs(left)) << "outlived the case: " << left;
        machine_->set_dtr_reset(GetParam().adapter, true);
        // A key a failed case left held would never be reported again.
        for (int key = 0; key < 8; key++)
            machine_->board(GetParam().adapter).command("release " + std::to_string(key));
        case_.reset();
    }

    static inline std::unique_ptr<RigMachine> machine_;
    static inline std::string boot_error_;
    std::unique_ptr<RigCase> case_;
    Clock::time_point started_;
};

TEST_P(KernelRig, Case) {
    GetParam().run(*case_);
}

INSTANTIATE_TEST_SUITE_P(Table, KernelRig, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             return row.param.name + "_" + name_of(row.param.adapter);
                         });

}  // namespace

}  // namespace quorvane::testing
