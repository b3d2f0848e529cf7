// The spy's view of the doors: one folder of published screens (see
// spy/spy_format.h), watched with inotify, and the latest state of every
// node kept for the pages.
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
};

// Where the watcher leaves each node's latest state for the page streams.
// A stream remembers the version it has sent of each node and takes only
// what changed since: a slow page skips screens it had no time for.
struct Hub {
    std::mutex Lock;
    std::condition_variable Changed;
    uint64_t Version = 0;
    bool Stopping = false;
    std::map<std::string, NodeEvent> Nodes;
};

void PostNode(Hub &hub, const std::string &name, std::string json);
void StopHub(Hub &hub);

// Screens a node sends the pages at most this often; a door that changes its
// screen faster has its changes taken together (the newest screen wins).
constexpr int MinUpdateGapMs = 33;

// Watches folder until stop is set (checked at least every rescanMs):
// every NAME.screen in it is a node; its state is "live" while a door holds
// the lock on NAME.lock, else "idle"; "unreadable" when the file is not a
// published screen; "gone" when the file was removed. Besides the inotify
// events, the folder is scanned again every rescanMs (a lost event, a folder
// on a file system without inotify).
void WatchFolder(const std::string &folder, Hub &hub, const std::atomic<bool> &stop,
                 int rescanMs = 1000);

// Standard base64 of data (the cells travel to the page in it).
std::string Base64(const uint8_t *data, size_t size);

} // namespace Spy
