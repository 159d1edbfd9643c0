// The emulated RS500 on umockdev's USB testbed: descriptors, usbfs requests and the scripted replies.
#include "usb-station.h"

#include <fcntl.h>
#include <ftw.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include <umockdev.h>

#include "station-identity.h"

namespace {

constexpr const char *node = "/dev/bus/usb/001/002";

// Device descriptor (0483:5750, no strings), then one configuration with one HID interface
// and two 64-byte interrupt endpoints, 0x81 IN and 0x01 OUT.
const uint8_t descriptors[] = {
    0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x83, 0x04, 0x50, 0x57, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01,
    0x09, 0x02, 0x29, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
    0x09, 0x04, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00,
    0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x22, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x40, 0x00, 0x01,
    0x07, 0x05, 0x01, 0x03, 0x40, 0x00, 0x01,
};

const char *const device_text =
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\n"
    "N: bus/usb/001/002\n"
    "E: DEVNAME=/dev/bus/usb/001/002\n"
    "E: DEVTYPE=usb_device\n"
    "E: SUBSYSTEM=usb\n"
    "E: BUSNUM=001\n"
    "E: DEVNUM=002\n"
    "E: PRODUCT=483/5750/200\n"
    "A: busnum=1\\n\n"
    "A: devnum=2\\n\n"
    "A: speed=12\\n\n"
    "A: idVendor=0483\\n\n"
    "A: idProduct=5750\\n\n"
    "A: bConfigurationValue=1\\n\n"
    "A: dev=189:1\\n\n";

// A finished URB waiting to be reaped, with what it brings back.
struct Finished {
    UMockdevIoctlData *urb;
    UMockdevIoctlData *buffer;
    int status;
    std::vector<uint8_t> bytes;
};

// A submitted URB that waits for the station.
struct Waiting {
    UMockdevIoctlData *urb;
    UMockdevIoctlData *buffer;
};

struct Station {
    UMockdevTestbed *testbed = nullptr;
    UMockdevIoctlBase *handler = nullptr;
    std::string node_path;   // the usbfs node under the testbed root
    int fifo = -1;            // our end of the node, see keep_poll_quiet
    int log = -1;
    std::vector<Step> steps;
    size_t next_step = 0;
    bool polled = false;      // a request of the script has been answered
    bool unplugged = false;

    std::mutex mutex;
    std::condition_variable settled_changed;
    std::deque<Waiting> in_urbs;        // IN URBs waiting for a report
    std::deque<Finished> finished;
    UMockdevIoctlClient *claimed_by = nullptr;
    // The answer to the request in hand: due after `late_left` more pauses, then handed to the
    // next IN URB. A write is held back until that answer has been reaped, so that hid_read
    // right after hid_write finds it.
    bool answer_due = false;
    int late_left = 0;
    int answer_status = 0;
    std::vector<uint8_t> answer;
    UMockdevIoctlData *delivered = nullptr;  // the IN URB that carries the answer
    bool delivered_reaped = false;
    bool settled = true;                     // the server has reaped and handled the answer
    Finished held_write{};
    bool write_held = false;
};

Station station;
bool log_timestamps = false;
std::chrono::steady_clock::time_point log_origin;

}  // namespace

void start_log_clock(bool timestamps)
{
    log_timestamps = timestamps;
    log_origin = std::chrono::steady_clock::now();
}

void log_line(const std::string &line)
{
    if (station.log < 0)
        return;
    std::string text = line + "\n";
    if (log_timestamps) {
        const std::chrono::duration<double, std::milli> since = std::chrono::steady_clock::now() - log_origin;
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%.3f ", since.count());
        text = stamp + text;
    }
    if (write(station.log, text.data(), text.size()) < 0) {
        // A log that cannot be written shows in the tests that read it.
    }
}

// umockdev's usbfs node is a plain file, which poll() always calls ready, so libusb would spin
// reaping nothing. The node is a FIFO instead: kept full (not writable) while nothing is
// reapable, and drained (writable, so libusb's poll for POLLOUT wakes) while something is.
static void keep_poll_quiet(bool quiet)
{
    char bytes[4096] = {};
    if (quiet) {
        while (write(station.fifo, bytes, sizeof bytes) > 0) {
        }
    } else {
        while (read(station.fifo, bytes, sizeof bytes) > 0) {
        }
    }
}

static void finish(const Finished &urb)
{
    station.finished.push_back(urb);
    keep_poll_quiet(false);
}

// Hands the answer to an IN URB if one waits.
static void deliver_answer()
{
    if (!station.answer_due || station.late_left > 0 || station.in_urbs.empty())
        return;
    const Waiting in = station.in_urbs.front();
    station.in_urbs.pop_front();
    station.answer_due = false;
    station.delivered = in.urb;
    station.delivered_reaped = false;
    station.settled = false;
    finish({in.urb, in.buffer, station.answer_status, station.answer});
}

static void release_write()
{
    if (station.write_held) {
        station.write_held = false;
        finish(station.held_write);
    }
}

// A request on the OUT endpoint: the next step of the script answers it.
static void take_request(const Finished &write_urb, const uint8_t *data, size_t length)
{
    log_line("request " + hex(data, length));
    const Step step = next_step(station.steps, station.next_step);
    station.polled = true;

    Finished done = write_urb;
    done.status = step.writefail ? -EPIPE : 0;
    if (step.kind == Step::reply || step.kind == Step::readfail) {
        station.answer_due = true;
        station.late_left = step.late;
        // A read fails when the IN transfer ends with the device gone.
        station.answer_status = step.kind == Step::readfail ? -ENODEV : 0;
        station.answer = step.bytes;
    }
    if (station.answer_due && station.late_left == 0) {
        station.held_write = done;
        station.write_held = true;
        deliver_answer();
    } else {
        finish(done);
    }
}

// A control transfer: the setup packet's 8 bytes, then its data stage.
static void control_transfer(UMockdevIoctlData *urb, UMockdevIoctlData *buffer)
{
    Finished done{urb, buffer, 0, {}};
    uint8_t *setup = buffer != nullptr ? buffer->data : nullptr;
    if (setup != nullptr && buffer->data_len >= 8 && setup[1] == 0x06) {
        const int type = setup[3], index = setup[2];
        if (type == 0x03 && index == 0)
            done.bytes = {4, 3, 0x09, 0x04};  // language list: US English
        else if (type == 0x22)
            done.bytes = station_report_descriptor;
        else
            done.status = -EPIPE;
        const size_t wanted = static_cast<size_t>(setup[6] | setup[7] << 8);
        if (done.bytes.size() > wanted)
            done.bytes.resize(wanted);
    }
    finish(done);
}

static void submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    UMockdevIoctlData *urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (urb == nullptr) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    auto *u = reinterpret_cast<usbdevfs_urb *>(urb->data);
    UMockdevIoctlData *buffer = nullptr;
    if (u->buffer_length > 0)
        buffer = umockdev_ioctl_data_resolve(urb, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(u->buffer_length), nullptr);

    if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
        control_transfer(urb, buffer);
    } else if ((u->endpoint & 0x80) == 0) {
        take_request({urb, buffer, 0, {}}, buffer != nullptr ? buffer->data : nullptr,
                     buffer != nullptr ? static_cast<size_t>(buffer->data_len) : 0);
    } else {
        station.in_urbs.push_back({urb, buffer});
        deliver_answer();
    }
    umockdev_ioctl_client_complete(client, 0, 0);
}

static void reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    if (station.finished.empty()) {
        // The reap after the one that brought the answer: libusb has run hidapi's callback,
        // which queued the report (or noted the failure) for hid_read.
        if (station.delivered_reaped) {
            station.delivered_reaped = false;
            station.settled = true;
            station.settled_changed.notify_all();
        }
        keep_poll_quiet(true);
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return;
    }
    Finished done = station.finished.front();
    station.finished.pop_front();
    auto *u = reinterpret_cast<usbdevfs_urb *>(done.urb->data);
    u->status = done.status;
    const bool control = u->type == USBDEVFS_URB_TYPE_CONTROL;
    if ((u->endpoint & 0x80) != 0 && done.buffer != nullptr) {
        const size_t offset = control ? 8 : 0;
        const size_t room = static_cast<size_t>(done.buffer->data_len) - offset;
        const size_t length = done.bytes.size() < room ? done.bytes.size() : room;
        std::memcpy(done.buffer->data + offset, done.bytes.data(), length);
        u->actual_length = static_cast<int>(length);
    } else {
        u->actual_length = done.status == 0 ? u->buffer_length : 0;
    }
    // The argument is the address of the caller's URB pointer, which receives the reaped URB.
    UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
    if (slot != nullptr)
        umockdev_ioctl_data_set_ptr(slot, 0, done.urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    if (done.urb == station.delivered) {
        station.delivered = nullptr;
        station.delivered_reaped = true;
        release_write();
    }
    if (station.finished.empty())
        keep_poll_quiet(true);
}

static void discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    unsigned long address = 0;
    std::memcpy(&address, arg->data, sizeof address);
    for (auto in = station.in_urbs.begin(); in != station.in_urbs.end(); ++in) {
        if (in->urb->client_addr == address) {
            finish({in->urb, in->buffer, -ENOENT, {}});
            station.in_urbs.erase(in);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

static gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer)
{
    std::lock_guard<std::mutex> lock(station.mutex);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData *caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        const uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                               USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        if (caps != nullptr)
            std::memcpy(caps->data, &value, sizeof value);
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
    }
    case USBDEVFS_GETDRIVER:
        umockdev_ioctl_client_complete(client, -1, ENODATA);  // no kernel driver to detach
        break;
    case USBDEVFS_CLAIMINTERFACE:
        station.claimed_by = client;
        log_line("open");
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
    case USBDEVFS_RELEASEINTERFACE:
        log_line("close");
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
    case USBDEVFS_SUBMITURB:
        submit(client, arg);
        break;
    case USBDEVFS_REAPURBNDELAY:
        reap(client, arg);
        break;
    case USBDEVFS_DISCARDURB:
        discard(client, arg);
        break;
    default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
    }
    return TRUE;
}

// The program closed the station: whatever it left in flight is gone with it.
static void on_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer)
{
    std::lock_guard<std::mutex> lock(station.mutex);
    if (client != station.claimed_by)
        return;
    station.claimed_by = nullptr;
    station.in_urbs.clear();
    station.finished.clear();
    station.write_held = false;
    station.answer_due = false;
    station.delivered = nullptr;
    station.delivered_reaped = false;
    station.settled = true;
    station.settled_changed.notify_all();
    keep_poll_quiet(true);
}

bool start_station(const std::vector<Step> &steps, int log, std::string &error)
{
    station.steps = steps;
    station.log = log;
    station.testbed = umockdev_testbed_new();
    if (steps.empty() || steps.front().kind == Step::gone) {
        station.unplugged = true;
        station.next_step = 1;
        return true;
    }

    GError *problem = nullptr;
    if (!umockdev_testbed_add_from_string(station.testbed, device_text, &problem)) {
        error = std::string("cannot add the station to the testbed: ") + problem->message;
        g_error_free(problem);
        return false;
    }
    umockdev_testbed_set_attribute_binary(station.testbed, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1",
                                          "descriptors", const_cast<uint8_t *>(descriptors), sizeof descriptors);

    station.node_path = station_root() + node;
    if (unlink(station.node_path.c_str()) != 0 || mkfifo(station.node_path.c_str(), 0666) != 0 ||
        (station.fifo = open(station.node_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
        error = station.node_path + ": " + std::strerror(errno);
        return false;
    }
    fcntl(station.fifo, F_SETPIPE_SZ, 4096);
    keep_poll_quiet(true);

    station.handler = umockdev_ioctl_base_new();
    g_signal_connect(station.handler, "handle-ioctl", G_CALLBACK(on_ioctl), nullptr);
    g_signal_connect(station.handler, "client-vanished", G_CALLBACK(on_vanished), nullptr);
    if (!umockdev_testbed_attach_ioctl(station.testbed, node, station.handler, &problem)) {
        error = std::string("cannot attach to ") + node + ": " + problem->message;
        g_error_free(problem);
        return false;
    }
    return true;
}

std::string station_root()
{
    gchar *root = umockdev_testbed_get_root_dir(station.testbed);
    std::string path = root;
    g_free(root);
    return path;
}

// A path of the testbed that share_station could not open up, with its error; empty if none.
static std::string unshared;

static int share_entry(const char *path, const struct stat *info, int, FTW *)
{
    // umockdev's own sockets (the ioctl and uevent ones) are what its preload connects to.
    const mode_t mode = S_ISDIR(info->st_mode) ? 0755 : S_ISSOCK(info->st_mode) ? 0666 : 0;
    if (mode != 0 && chmod(path, mode) != 0) {
        unshared = std::string(path) + ": " + std::strerror(errno);
        return 1;
    }
    return 0;
}

bool share_station(std::string &error)
{
    unshared.clear();
    const std::string root = station_root();
    if (nftw(root.c_str(), share_entry, 16, FTW_PHYS) != 0) {
        error = unshared.empty() ? root + ": " + std::strerror(errno) : unshared;
        return false;
    }
    // umockdev's preload binds a socket of its own there for each uevent monitor it emulates.
    if (chmod(root.c_str(), 01777) != 0) {
        error = root + ": " + std::strerror(errno);
        return false;
    }
    if (!station.node_path.empty() && chmod(station.node_path.c_str(), 0664) != 0) {
        error = station.node_path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void station_pause(unsigned seconds)
{
    std::unique_lock<std::mutex> lock(station.mutex);
    log_line("sleep " + std::to_string(seconds));
    if (station.answer_due && station.late_left > 0 && --station.late_left == 0)
        deliver_answer();
    // The answer's report must be in hidapi's queue before the server reads again; a server
    // that closed the station meanwhile settles it too.
    station.settled_changed.wait_for(lock, std::chrono::seconds(5), [] { return station.settled; });

    const bool gone_next = station.next_step >= station.steps.size() ||
                           station.steps[station.next_step].kind == Step::gone;
    if (station.polled && gone_next && !station.unplugged) {
        // Unplugged: the next open of the node fails.
        station.unplugged = true;
        unlink(station.node_path.c_str());
    }
}

void stop_station()
{
    if (station.testbed != nullptr)
        g_object_unref(station.testbed);
    station.testbed = nullptr;
}
