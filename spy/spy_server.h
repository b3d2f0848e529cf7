// The spy's web server: the page, its font and one event stream of node
// screens. Answers GET only; nothing it serves changes a door, a file or a
// setting.
#pragma once
#include "spy/cell_font.h"
#include "spy/node_watch.h"
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace Spy {

struct ServerSettings {
    std::string Folder;                    // shown on the page
    std::vector<std::string> AllowedHosts; // host names besides IP literals and localhost
    int Pages = 32;                        // event streams served at once
};

// Puts the routes on server. The hub and font must outlive it.
void SetUpServer(httplib::Server &server, const ServerSettings &settings, Hub &hub,
                 const CellFont &font);

// The font for the page as JSON: glyph rows in base64 (256 glyphs of height
// bytes, code page 437 order), the Unicode value of every code, the colours.
std::string FontJson(const CellFont &font);

// True when a request naming this Host may be answered: an IP literal (with
// or without a port), localhost, or one of the allowed names. Other names are
// refused, so a web site whose name was pointed at this address cannot read
// the screens through the visitor's browser.
bool HostAllowed(const std::string &host, const std::vector<std::string> &allowed);

} // namespace Spy
