// The spy's view of the doors: one folder of published screens (see
// platform/spyformat/spy_format.h), watched with inotify, and the latest
// state of every node kept for the pages.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Spy {

// What the pages are told about one node: its latest state as one JSON
// object, and the hub's version at which it last changed.
struct NodeEvent {
    uint64_t Version = 0;
    std::string Json;
    bool Gone = false; // the file was removed: kept only until every page has it
};

// Where the watcher leaves each node's latest state for the page streams.
// A stream remembers the hub's version it has sent up to and takes only what
// changed since: a slow page skips screens it had no time for.
struct Hub {
    std::mutex Lock;
    std::condition_variable Changed;
    uint64_t Version = 0;
    bool Stopping = false;
    std::map<std::string, NodeEvent> Nodes;
    // How much of the folder is shown (nodes, names past the limit, files
    // that are not the doors'), as one JSON object, and its version.
    NodeEvent Folder;
    // The version each open stream has sent up to, by stream.
    std::map<uint64_t, uint64_t> Streams;
    uint64_t NextStream = 1;
};

void PostNode(Hub &hub, const std::string &name, std::string json);
void PostGone(Hub &hub, const std::string &name, std::string json);
void PostFolder(Hub &hub, std::string json);
void StopHub(Hub &hub);
// Forgets removed nodes that every open stream has sent (hub.Lock held).
void ForgetSentGone(Hub &hub);

// Screens a node sends the pages at most this often; a door that changes its
// screen faster has its changes taken together (the newest screen wins).
constexpr int MinUpdateGapMs = 33;

struct WatchSettings {
    size_t MaxNodes = 100; // nodes shown at once; further names wait for room
};

// Watches folder until stop is set (checked at least every 250 ms). Every
// NAME.screen in it that is a regular file of one of the doors' users (the
// folder's owner, or a member of the folder's group) is a node; its state is
// "live" while the door that published it (the process in its header) holds
// a write lock on that NAME.screen file itself (there is no lock file beside
// it), else "idle"; "unreadable" when the file is not a published screen;
// "gone" when the file was removed. The folder is read once at the start and
// then followed through inotify alone, so the work per change does not grow
// with the number of files.
void WatchFolder(const std::string &folder, Hub &hub, const std::atomic<bool> &stop,
                 const WatchSettings &settings = {});

// Standard base64 of data (the cells travel to the page in it).
std::string Base64(const uint8_t *data, size_t size);

// Text as a JSON string, quotes included: `"` and `\` escaped, control
// characters as \u00XX, everything else (UTF-8 included) as it is.
std::string JsonText(const std::string &s);

// True when name is valid UTF-8 without control characters: such a name can
// be a node's.
bool PrintableUtf8(const std::string &name);

} // namespace Spy
