// docs/architecture.md held to the tree, as the README's recipes are held to
// their files: every file the map names exists; every function, type,
// variable and setting it names is in the product's sources (comments do not
// count); a name it places in a file (`Name` (`file.cpp`), `Name` in
// `file.cpp`, (`Name`, `file.cpp`), (`file.cpp`: `Name`, ...)) is in that
// file; a call it draws (`A` -> `B`) is a call of B in A's body; a table
// whose last column names files has the names of its other columns in those
// files; and the table of rooms says exactly what the build lets each library
// and program see (CMakeLists.txt), naming every one of them, as each
// room's README says too. A name renamed or moved in the code fails here with
// the line of the map that still names it: change the map with the code.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string Root = BRIMLET_SOURCE_DIR;
const std::string MapName = "docs/architecture.md";

// The folders of the product: what the map describes. Tests, benchmarks and
// fuzz targets are not part of it.
const char *const ProductFolders[] = {"platform", "door",      "wall",     "emu", "music",
                                      "screen",   "timeslice", "echomail", "spy", "keeper"};

// The build's files, where the libraries and what they see are declared.
const char *const BuildFiles[] = {"CMakeLists.txt", "spy/CMakeLists.txt", "keeper/CMakeLists.txt"};

std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool EndsWith(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

bool IsWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Source text with its comments blanked (strings kept: settings and options
// are named in them), so a name that only a comment still mentions is gone.
std::string WithoutComments(const std::string &text) {
    std::string out = text;
    size_t i = 0, n = text.size();
    auto blank = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < n; k++)
            if (out[k] != '\n') out[k] = ' ';
    };
    while (i < n) {
        char c = text[i];
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            size_t end = text.find('\n', i);
            if (end == std::string::npos) end = n;
            blank(i, end);
            i = end;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            size_t end = text.find("*/", i + 2);
            end = end == std::string::npos ? n : end + 2;
            blank(i, end);
            i = end;
        } else if (c == 'R' && i + 1 < n && text[i + 1] == '"' &&
                   (i == 0 || !IsWordChar(text[i - 1]))) {
            size_t open = text.find('(', i + 2);
            if (open == std::string::npos) break;
            std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            size_t end = text.find(close, open);
            i = end == std::string::npos ? n : end + close.size();
        } else if (c == '"' ||
                   (c == '\'' &&
                    (i == 0 || !std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
            // A string or a character (a ' between digits is a separator).
            size_t k = i + 1;
            while (k < n && text[k] != c && text[k] != '\n')
                k += text[k] == '\\' ? 2 : 1;
            i = k + 1;
        } else {
            i++;
        }
    }
    return out;
}

// The word at..at+size of text stands alone (no letter, digit or _ beside it).
bool StandsAlone(const std::string &text, size_t at, size_t size) {
    return (at == 0 || !IsWordChar(text[at - 1])) &&
           (at + size >= text.size() || !IsWordChar(text[at + size]));
}

bool HasWord(const std::string &text, const std::string &word) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        if (StandsAlone(text, at, word.size())) return true;
    return false;
}

struct SourceFile {
    std::string Path; // from the top of the tree
    std::string Code; // without comments
};

const std::vector<SourceFile> &ProductSources() {
    static const std::vector<SourceFile> sources = [] {
        std::vector<SourceFile> all;
        for (const char *folder : ProductFolders)
            for (const auto &entry : fs::recursive_directory_iterator(Root + "/" + folder)) {
                std::string ext = entry.path().extension();
                if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
                all.push_back({fs::relative(entry.path(), Root).string(),
                               WithoutComments(ReadText(entry.path()))});
            }
        return all;
    }();
    return sources;
}

// The file is declared in namespace, struct or class scope. A nested
// namespace definition declares its last name too: "namespace Platform::Pc"
// is a file of scope Pc.
bool DeclaresScope(const std::string &code, const std::string &scope) {
    for (const char *kind : {"namespace ", "struct ", "class "})
        if (HasWord(code, std::string(kind) + scope)) return true;
    const std::string nested = "::" + scope;
    for (size_t at = code.find(nested); at != std::string::npos; at = code.find(nested, at + 1)) {
        if (!StandsAlone(code, at + 2, scope.size())) continue;
        size_t start = at;
        while (start > 0 && (IsWordChar(code[start - 1]) || code[start - 1] == ':'))
            start--;
        const std::string keyword = "namespace ";
        if (start >= keyword.size() &&
            code.compare(start - keyword.size(), keyword.size(), keyword) == 0)
            return true;
    }
    return false;
}

// A name of the map: Name, Scope::Name, Name(...), Files().Name. The scope
// and the name are kept; the rest (arguments, what a call returns) is not
// part of the claim.
struct CodeName {
    std::string Scope, Name;
    std::vector<std::string> Others; // names before the last one (Files in Files().Name)
};

bool ParseCodeName(const std::string &token, CodeName &name) {
    // Arguments go: "Intr(0x14, ...)" is Intr, "Files().CreateBeside" is
    // Files and CreateBeside.
    std::string plain;
    int depth = 0;
    for (char c : token) {
        if (c == '(')
            depth++;
        else if (c == ')')
            depth--;
        else if (depth == 0)
            plain += c;
    }
    if (depth != 0 || plain.empty()) return false;
    std::vector<std::string> parts;
    std::string part;
    for (size_t i = 0; i < plain.size(); i++) {
        char c = plain[i];
        if (IsWordChar(c)) {
            part += c;
        } else if (c == '.' || (c == ':' && i + 1 < plain.size() && plain[i + 1] == ':')) {
            if (part.empty()) return false;
            parts.push_back(part + (c == ':' ? "::" : "."));
            part.clear();
            if (c == ':') i++;
        } else {
            return false;
        }
    }
    if (part.empty() || std::isdigit(static_cast<unsigned char>(part[0]))) return false;
    name = CodeName{};
    name.Name = part;
    if (!parts.empty() && EndsWith(parts.back(), "::")) {
        name.Scope = parts.back().substr(0, parts.back().size() - 2);
        parts.pop_back();
    }
    for (const std::string &p : parts)
        name.Others.push_back(p.substr(0, p.size() - 1));
    return true;
}

// The name is in code: as Scope::Name, or as Name in a file of that scope.
bool CodeHasName(const std::string &code, const CodeName &name) {
    if (name.Scope.empty()) return HasWord(code, name.Name);
    if (code.find(name.Scope + "::" + name.Name) != std::string::npos) return true;
    return HasWord(code, name.Name) && DeclaresScope(code, name.Scope);
}

// A setting or an option as the code spells it: "BRIMLET_COM1..4" and
// "--com1=" are made of "BRIMLET_COM" and "--com" and a number, and a
// line's option ",detect" follows a comma of the setting.
std::string SettingStem(std::string token) {
    if (token.size() > 1 && token[0] == ',') token.erase(0, 1);
    if (size_t range = token.find(".."); range != std::string::npos) token.erase(range);
    while (!token.empty() &&
           (token.back() == '=' || std::isdigit(static_cast<unsigned char>(token.back()))))
        token.pop_back();
    return token;
}

// ---- The map, its names and what it says of them.

enum class Kind {
    Example,   // "../x.h": shown, not named
    BuildTree, // build/...: made by the build
    Path,      // a file or folder of the tree, from its top
    FileName,  // a file named by its name alone
    Target,    // a library, program or module of the build, or one of its functions
    Room,      // a room of the build (its tree under build/rooms)
    Code,      // a function, type, variable or constant of the code
    Setting,   // an option, a setting or another word the code spells out
};

struct Token {
    std::string Text;
    size_t Begin, End; // of the text between the backticks, in the map
    int Line;
    Kind What;
};

struct Build {
    std::map<std::string, std::set<std::string>> Sees; // target: the room trees it sees
    std::set<std::string> Names;                       // targets and functions
    std::map<std::string, std::string> RoomFolders;    // room: its folder
};

bool IsTargetToken(const std::string &t) {
    if (t.rfind("brimlet", 0) != 0) return false;
    std::string rest = EndsWith(t, ".so") ? t.substr(7, t.size() - 10) : t.substr(7);
    if (rest.empty()) return true;
    if (rest[0] != '_' && rest[0] != '-') return false;
    return std::all_of(rest.begin(), rest.end(), [](char c) {
        return std::islower(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
               std::isdigit(static_cast<unsigned char>(c));
    });
}

std::string TargetOf(const std::string &t) {
    return EndsWith(t, ".so") ? t.substr(0, t.size() - 3) : t;
}

// ---- The build: which libraries, programs and modules there are, and
// which room trees each sees.

struct Command {
    std::string Name;
    std::vector<std::string> Args;
};

std::vector<Command> ParseCMake(const std::string &text) {
    std::vector<Command> commands;
    size_t i = 0, n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == '#') {
            i = text.find('\n', i);
            if (i == std::string::npos) break;
            continue;
        }
        if (!(std::isalpha(static_cast<unsigned char>(c)) || c == '_')) {
            i++;
            continue;
        }
        size_t start = i;
        while (i < n && IsWordChar(text[i]))
            i++;
        std::string name = text.substr(start, i - start);
        while (i < n && (text[i] == ' ' || text[i] == '\t'))
            i++;
        if (i >= n || text[i] != '(') continue;
        Command command{name, {}};
        int depth = 1;
        std::string arg;
        bool quoted = false;
        for (i++; i < n && depth > 0; i++) {
            char d = text[i];
            if (quoted) {
                if (d == '"') quoted = false;
                arg += d;
                continue;
            }
            if (d == '#') {
                i = text.find('\n', i);
                if (i == std::string::npos) i = n;
                d = '\n';
            }
            if (d == '"') quoted = true;
            if (d == '(') depth++;
            if (d == ')' && --depth == 0) break;
            if (std::isspace(static_cast<unsigned char>(d))) {
                if (!arg.empty()) command.Args.push_back(arg);
                arg.clear();
            } else {
                arg += d;
            }
        }
        if (!arg.empty()) command.Args.push_back(arg);
        commands.push_back(command);
    }
    return commands;
}

const Build &TheBuild() {
    static const Build build = [] {
        Build b;
        // A function of ours that makes its first argument and has it see
        // given rooms (brimlet_sees(${target} rooms...) in its body).
        std::map<std::string, std::set<std::string>> functionSees;
        for (const char *file : BuildFiles) {
            std::vector<Command> commands = ParseCMake(ReadText(Root + "/" + file));
            std::string inFunction;
            for (const Command &c : commands) {
                const auto &a = c.Args;
                if (c.Name == "function" && !a.empty()) {
                    inFunction = a[0];
                    b.Names.insert(a[0]);
                    continue;
                }
                if (c.Name == "endfunction") {
                    inFunction.clear();
                    continue;
                }
                if (!inFunction.empty()) {
                    if (c.Name == "brimlet_sees" && !a.empty() && a[0] == "${target}")
                        for (size_t k = 1; k < a.size(); k++)
                            if (a[k].find('$') == std::string::npos)
                                functionSees[inFunction].insert(a[k]);
                    continue;
                }
                if (a.empty()) continue;
                if (c.Name == "add_library" || c.Name == "add_executable" ||
                    c.Name == "add_custom_target")
                    b.Names.insert(a[0]);
                if (c.Name == "brimlet_headers" && a.size() >= 2) b.RoomFolders[a[0]] = a[1];
                if (c.Name == "brimlet_room") {
                    b.Names.insert(a[0]);
                    std::string key;
                    auto &sees = b.Sees[a[0]];
                    for (size_t k = 1; k < a.size(); k++) {
                        static const std::set<std::string> keys = {"HEADERS", "DIRS", "FILES",
                                                                   "SEES", "LINKS"};
                        if (keys.count(a[k]))
                            key = a[k];
                        else if (key == "HEADERS" || key == "SEES")
                            sees.insert(a[k]);
                    }
                } else if (c.Name == "brimlet_sees") {
                    for (size_t k = 1; k < a.size(); k++)
                        b.Sees[a[0]].insert(a[k]);
                } else if (functionSees.count(c.Name)) {
                    b.Names.insert(a[0]);
                    b.Sees[a[0]].insert(functionSees[c.Name].begin(), functionSees[c.Name].end());
                }
            }
        }
        return b;
    }();
    return build;
}

struct Map {
    std::string Text; // fenced blocks (the picture) blanked
    std::vector<Token> Tokens;
    int LineAt(size_t at) const {
        return 1 + int(std::count(Text.begin(), Text.begin() + long(at), '\n'));
    }
};

Kind KindOf(const std::string &t) {
    if (t.empty() || t[0] == '"') return Kind::Example;
    if (t.rfind("build/", 0) == 0) return Kind::BuildTree;
    if (t.find('/') != std::string::npos) return Kind::Path;
    for (const char *ext : {".cpp", ".h", ".md", ".txt", ".sh", ".cmake"})
        if (EndsWith(t, ext)) return Kind::FileName;
    if (IsTargetToken(t)) return Kind::Target;
    if (TheBuild().RoomFolders.count(t)) return Kind::Room;
    CodeName name;
    if (ParseCodeName(t, name)) return Kind::Code;
    return Kind::Setting;
}

const Map &TheMap() {
    static const Map map = [] {
        Map m;
        m.Text = ReadText(Root + "/" + MapName);
        // The picture of the rooms is a drawing, not a list of names.
        for (size_t at = m.Text.find("```"); at != std::string::npos;) {
            size_t end = m.Text.find("```", at + 3);
            end = end == std::string::npos ? m.Text.size() : end + 3;
            for (size_t k = at; k < end; k++)
                if (m.Text[k] != '\n') m.Text[k] = ' ';
            at = m.Text.find("```", end);
        }
        for (size_t at = m.Text.find('`'); at != std::string::npos;) {
            size_t end = m.Text.find('`', at + 1);
            if (end == std::string::npos) break;
            std::string text = m.Text.substr(at + 1, end - at - 1);
            m.Tokens.push_back({text, at + 1, end, m.LineAt(at), KindOf(text)});
            at = m.Text.find('`', end + 1);
        }
        return m;
    }();
    return map;
}

std::string Where(const Token &t) {
    return MapName + ":" + std::to_string(t.Line) + ": `" + t.Text + "`";
}

bool IsFile(const Token &t) {
    return (t.What == Kind::Path && fs::is_regular_file(Root + "/" + t.Text)) ||
           t.What == Kind::FileName;
}

// The product's sources a file token means: the one at that path, or every
// one of that name.
std::vector<const SourceFile *> SourcesOf(const Token &file) {
    std::vector<const SourceFile *> found;
    for (const SourceFile &s : ProductSources())
        if (file.What == Kind::Path ? s.Path == file.Text
                                    : fs::path(s.Path).filename() == file.Text)
            found.push_back(&s);
    return found;
}

// The name is in one of the files (a setting by its stem).
bool FilesHaveName(const std::vector<const SourceFile *> &files, const Token &name) {
    for (const SourceFile *s : files) {
        CodeName code;
        if (name.What == Kind::Code && ParseCodeName(name.Text, code)) {
            CodeName last{"", code.Name, {}};
            if (CodeHasName(s->Code, last)) return true;
        } else if (s->Code.find(SettingStem(name.Text)) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool Placeable(const Token &t) {
    return t.What == Kind::Code || t.What == Kind::Setting;
}

// Only blanks between a and b of the map.
bool BlankBetween(const std::string &text, size_t a, size_t b) {
    for (size_t k = a; k < b; k++)
        if (!std::isspace(static_cast<unsigned char>(text[k]))) return false;
    return true;
}

// The map's text between two tokens, blanks and line ends taken out.
std::string Between(const Map &m, const Token &a, const Token &b) {
    std::string gap;
    for (size_t k = a.End + 1; k + 1 < b.Begin; k++)
        if (!std::isspace(static_cast<unsigned char>(m.Text[k]))) gap += m.Text[k];
    return gap;
}

// The map's claims that a name lives in a file: (name, file) by index.
std::vector<std::pair<size_t, size_t>> Placements() {
    const Map &m = TheMap();
    const auto &t = m.Tokens;
    std::vector<std::pair<size_t, size_t>> found;
    for (size_t f = 0; f < t.size(); f++) {
        if (!IsFile(t[f])) continue;
        if (f > 0 && Placeable(t[f - 1])) {
            // `Name` (`file`, and `Name` in `file`
            std::string gap = Between(m, t[f - 1], t[f]);
            if (gap == "(" || gap == "in") found.push_back({f - 1, f});
            // (`Name`, `Name`, `file`)
            for (size_t k = f; k > 0 && Placeable(t[k - 1]) && Between(m, t[k - 1], t[k]) == ",";
                 k--)
                found.push_back({k - 1, f});
        }
        // (`file`: `Name`, `Name`, ...): the names up to the closing parenthesis.
        if (t[f].Begin >= 2 && m.Text[t[f].Begin - 2] == '(' && t[f].End + 2 < m.Text.size() &&
            m.Text[t[f].End + 1] == ':') {
            size_t close = m.Text.find(')', t[f].End);
            for (size_t k = f + 1; k < t.size() && t[k].Begin < close; k++)
                if (t[k].What == Kind::Code) found.push_back({k, f});
        }
    }
    return found;
}

// The head of a function names it: Name( (with Scope:: before it only when
// scoped says so).
bool HeadNames(const std::string &head, const std::string &spelling, bool scoped) {
    for (size_t at = head.find(spelling); at != std::string::npos;
         at = head.find(spelling, at + 1)) {
        size_t after = at + spelling.size();
        while (after < head.size() && head[after] == ' ')
            after++;
        bool member = at >= 2 && head.compare(at - 2, 2, "::") == 0;
        if (StandsAlone(head, at, spelling.size()) && after < head.size() && head[after] == '(' &&
            (scoped || !member))
            return true;
    }
    return false;
}

// The bodies of the definitions of a function: from its head at the start
// of a line to the closing brace at the start of a line.
std::vector<std::string> BodiesOf(const CodeName &name) {
    std::vector<std::string> bodies;
    for (const SourceFile &s : ProductSources()) {
        bool scoped = name.Scope.empty() || DeclaresScope(s.Code, name.Scope);
        std::istringstream in(s.Code);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        for (size_t i = 0; i < lines.size(); i++) {
            const std::string &head = lines[i];
            if (head.empty() || std::isspace(static_cast<unsigned char>(head[0])) ||
                head[0] == '#' || head[0] == '}')
                continue;
            bool named =
                (!name.Scope.empty() && HeadNames(head, name.Scope + "::" + name.Name, true)) ||
                (scoped && HeadNames(head, name.Name, false));
            if (!named) continue;
            // A definition has its brace before any semicolon.
            std::string rest;
            size_t j = i;
            for (; j < lines.size(); j++) {
                rest += lines[j] + "\n";
                if (rest.find_first_of("{;") != std::string::npos) break;
            }
            if (rest[rest.find_first_of("{;")] != '{') continue;
            std::string body;
            for (size_t k = i; k < lines.size(); k++) {
                body += lines[k] + "\n";
                if (k > i && !lines[k].empty() && lines[k][0] == '}') break;
                if (k == i && EndsWith(lines[k], "}")) break; // all on one line
            }
            bodies.push_back(body);
        }
    }
    return bodies;
}

// The names of the tree's files (not the build's, not git's).
const std::set<std::string> &TreeFileNames() {
    static const std::set<std::string> names = [] {
        std::set<std::string> all;
        for (auto it = fs::recursive_directory_iterator(Root);
             it != fs::recursive_directory_iterator(); ++it) {
            std::string name = it->path().filename();
            if (it->is_directory() && (name.rfind("build", 0) == 0 || name[0] == '.'))
                it.disable_recursion_pending();
            else if (it->is_regular_file())
                all.insert(name);
        }
        return all;
    }();
    return names;
}

// ---- The tests.

TEST(ArchitectureMap, EveryFileItNamesIsInTheTree) {
    const Map &m = TheMap();
    ASSERT_FALSE(m.Tokens.empty());
    for (const Token &t : m.Tokens) {
        if (t.What == Kind::Path) {
            std::string path = Root + "/" + t.Text;
            if (t.Text.find('*') != std::string::npos) {
                fs::path p(t.Text);
                std::string pattern = p.filename();
                std::string head = pattern.substr(0, pattern.find('*'));
                std::string tail = pattern.substr(pattern.find('*') + 1);
                bool any = false;
                if (fs::is_directory(Root + "/" + p.parent_path().string()))
                    for (const auto &e :
                         fs::directory_iterator(Root + "/" + p.parent_path().string())) {
                        std::string n = e.path().filename();
                        any |= n.size() >= head.size() + tail.size() && n.rfind(head, 0) == 0 &&
                               EndsWith(n, tail);
                    }
                if (!any) ADD_FAILURE() << Where(t) << " matches no file of the tree";
            } else if (!fs::exists(path)) {
                ADD_FAILURE() << Where(t)
                              << " is not in the tree (moved or renamed? change the map)";
            }
        } else if (t.What == Kind::FileName) {
            if (!TreeFileNames().count(t.Text))
                ADD_FAILURE() << Where(t)
                              << " is no file of the tree (moved or renamed? change the map)";
        }
    }
}

TEST(ArchitectureMap, EveryNameItUsesIsInTheSources) {
    for (const Token &t : TheMap().Tokens) {
        if (t.What == Kind::Target && !TheBuild().Names.count(TargetOf(t.Text))) {
            ADD_FAILURE() << Where(t) << " is built by no CMakeLists.txt (renamed? change the map)";
        } else if (t.What == Kind::Code) {
            CodeName name;
            ParseCodeName(t.Text, name);
            std::vector<CodeName> wanted = {name};
            for (const std::string &other : name.Others)
                wanted.push_back({"", other, {}});
            for (const CodeName &w : wanted) {
                bool found =
                    std::any_of(ProductSources().begin(), ProductSources().end(),
                                [&](const SourceFile &s) { return CodeHasName(s.Code, w); });
                if (!found)
                    ADD_FAILURE() << Where(t) << ": no product source names "
                                  << (w.Scope.empty() ? "" : w.Scope + "::") << w.Name
                                  << " outside a comment (renamed? change the map)";
            }
        } else if (t.What == Kind::Setting) {
            std::string stem = SettingStem(t.Text);
            bool found = std::any_of(
                ProductSources().begin(), ProductSources().end(),
                [&](const SourceFile &s) { return s.Code.find(stem) != std::string::npos; });
            if (!found) ADD_FAILURE() << Where(t) << ": no product source spells " << stem;
        }
    }
}

TEST(ArchitectureMap, EveryNameIsWhereItSays) {
    const auto &t = TheMap().Tokens;
    auto placements = Placements();
    ASSERT_FALSE(placements.empty());
    for (auto [name, file] : placements) {
        std::vector<const SourceFile *> files = SourcesOf(t[file]);
        if (files.empty()) continue; // not a source file: EveryFileItNamesIsInTheTree tells
        if (!FilesHaveName(files, t[name]))
            ADD_FAILURE() << Where(t[name]) << " is said to be in " << t[file].Text
                          << ", which does not name it (moved or renamed? change the map)";
    }
}

TEST(ArchitectureMap, EveryCallItDrawsIsACall) {
    const Map &m = TheMap();
    const auto &t = m.Tokens;
    int drawn = 0;
    for (size_t i = 0; i + 1 < t.size(); i++) {
        if (t[i].What != Kind::Code) continue;
        // `A` -> `B`, or `A` (`file`) -> `B`.
        size_t at = t[i].End + 1;
        while (at < m.Text.size() && std::isspace(static_cast<unsigned char>(m.Text[at])))
            at++;
        size_t next = i + 1;
        if (at < m.Text.size() && m.Text[at] == '(') {
            size_t close = m.Text.find(')', at);
            if (close == std::string::npos) continue;
            // Only a file may stand between a call and the next.
            while (next < t.size() && t[next].Begin < close && IsFile(t[next]))
                next++;
            if (next < t.size() && t[next].Begin < close) continue;
            at = close + 1;
            while (at < m.Text.size() && std::isspace(static_cast<unsigned char>(m.Text[at])))
                at++;
        }
        if (m.Text.compare(at, 2, "->") != 0 || next >= t.size() || t[next].What != Kind::Code)
            continue;
        if (!BlankBetween(m.Text, at + 2, t[next].Begin - 1)) continue;
        drawn++;
        CodeName caller, callee;
        ParseCodeName(t[i].Text, caller);
        ParseCodeName(t[next].Text, callee);
        std::vector<std::string> bodies = BodiesOf(caller);
        if (bodies.empty()) {
            ADD_FAILURE() << Where(t[i]) << " is drawn calling " << t[next].Text
                          << ", but no product source defines it (renamed? change the map)";
            continue;
        }
        bool calls = std::any_of(bodies.begin(), bodies.end(),
                                 [&](const std::string &b) { return HasWord(b, callee.Name); });
        if (!calls)
            ADD_FAILURE() << Where(t[i]) << " is drawn calling `" << t[next].Text
                          << "`, but its body does not name " << callee.Name
                          << " (change the map with the code)";
    }
    EXPECT_GT(drawn, 0);
}

// The markdown table rows of the map: the cells of each row, and the line.
struct Row {
    std::vector<std::string> Cells;
    std::vector<std::vector<const Token *>> Tokens; // per cell
    int Line;
};

std::vector<std::vector<Row>> Tables() {
    const Map &m = TheMap();
    std::vector<std::vector<Row>> tables;
    std::vector<Row> current;
    size_t at = 0;
    while (at < m.Text.size()) {
        size_t end = m.Text.find('\n', at);
        if (end == std::string::npos) end = m.Text.size();
        std::string line = m.Text.substr(at, end - at);
        if (line.rfind("|", 0) == 0) {
            Row row{{}, {}, m.LineAt(at)};
            size_t cell = at + 1;
            while (cell < end) {
                size_t bar = m.Text.find('|', cell);
                if (bar == std::string::npos || bar > end) break;
                row.Cells.push_back(m.Text.substr(cell, bar - cell));
                std::vector<const Token *> in;
                for (const Token &t : m.Tokens)
                    if (t.Begin > cell && t.End < bar) in.push_back(&t);
                row.Tokens.push_back(in);
                cell = bar + 1;
            }
            if (line.find("---") == std::string::npos) current.push_back(row);
        } else if (!current.empty()) {
            tables.push_back(current);
            current.clear();
        }
        at = end + 1;
    }
    if (!current.empty()) tables.push_back(current);
    return tables;
}

// How deep in parentheses the token stands within its table cell.
int DepthInCell(const Token &t) {
    const std::string &text = TheMap().Text;
    int depth = 0;
    for (size_t k = text.rfind('|', t.Begin) + 1; k < t.Begin; k++)
        depth += text[k] == '(' ? 1 : text[k] == ')' ? -1 : 0;
    return depth;
}

// A table whose last column names files (the file system's jobs): each name
// of a row is in one of the files of its last cell, and each name of its
// middle cells outside parentheses is used by the file its first cell names.
TEST(ArchitectureMap, EveryTableOfFilesHoldsItsNames) {
    int checked = 0;
    for (const auto &table : Tables()) {
        bool ofFiles = table.size() > 1;
        for (size_t r = 1; r < table.size(); r++) {
            const auto &last = table[r].Tokens.back();
            ofFiles &= !last.empty() && std::all_of(last.begin(), last.end(),
                                                    [](const Token *t) { return IsFile(*t); });
        }
        if (!ofFiles) continue;
        for (size_t r = 1; r < table.size(); r++) {
            const Row &row = table[r];
            std::vector<const SourceFile *> files;
            for (const Token *f : row.Tokens.back())
                for (const SourceFile *s : SourcesOf(*f))
                    files.push_back(s);
            std::vector<const SourceFile *> user;
            for (const Token *t : row.Tokens.front())
                if (IsFile(*t))
                    for (const SourceFile *s : SourcesOf(*t))
                        user.push_back(s);
            for (size_t c = 0; c + 1 < row.Tokens.size(); c++)
                for (const Token *t : row.Tokens[c]) {
                    if (t->What != Kind::Code) continue;
                    checked++;
                    if (!FilesHaveName(files, *t))
                        ADD_FAILURE() << Where(*t) << " is said to be in " << row.Cells.back()
                                      << ", which does not name it";
                    // Outside parentheses in a middle cell: a job the first cell's file uses.
                    if (c > 0 && DepthInCell(*t) == 0 && !user.empty() && !FilesHaveName(user, *t))
                        ADD_FAILURE() << Where(*t) << " is said to be a job of "
                                      << row.Cells.front() << ", which does not use it";
                }
        }
    }
    EXPECT_GT(checked, 0);
}

// A row of the table of rooms (room | library | may include).
struct RoomRow {
    const Token *Place = nullptr;         // the room's folder, or the files of a program
    std::set<std::string> Listed;         // the rooms it may include
    std::vector<const Token *> Libraries; // its libraries, programs and modules
    int Line = 0;
};

// The rows of the table of rooms; false when the map has no such table.
bool RoomRows(std::vector<RoomRow> &rows) {
    bool seen = false;
    for (const auto &table : Tables()) {
        if (table.empty() || table[0].Cells.size() != 3 ||
            table[0].Cells[2].find("may include") == std::string::npos)
            continue;
        seen = true;
        for (size_t r = 1; r < table.size(); r++) {
            const Row &row = table[r];
            RoomRow room;
            room.Line = row.Line;
            if (!row.Tokens[0].empty()) room.Place = row.Tokens[0][0];
            for (const Token *t : row.Tokens[2]) {
                if (t->What == Kind::Path) continue; // said of a folder, not a room's name
                if (t->What != Kind::Room)
                    ADD_FAILURE() << Where(*t) << " is not a room of the build (brimlet_headers)";
                else
                    room.Listed.insert(t->Text);
            }
            // A library named in parentheses is only mentioned.
            for (const Token *t : row.Tokens[1])
                if (t->What == Kind::Target && DepthInCell(*t) == 0) room.Libraries.push_back(t);
            rows.push_back(room);
        }
    }
    return seen;
}

// The room whose tree is made of the folder (with its slash), or "".
std::string RoomOfFolder(const std::string &folder) {
    for (const auto &[room, path] : TheBuild().RoomFolders)
        if (folder == path + "/") return room;
    return "";
}

// The table of rooms: each library, program and module of a row sees its own
// room (a row of a folder) and nothing but what the row allows, the row
// allows nothing that none of them sees, and every one the build makes with a
// room has a row.
TEST(ArchitectureMap, TheTableOfRoomsIsWhatTheBuildLetsEachSee) {
    const Build &build = TheBuild();
    ASSERT_FALSE(build.Sees.empty());
    std::vector<RoomRow> rows;
    ASSERT_TRUE(RoomRows(rows)) << MapName
                                << " has no table of rooms (room | library | may include)";
    std::set<std::string> named;
    for (const RoomRow &row : rows) {
        if (!row.Place) {
            ADD_FAILURE() << MapName << ":" << row.Line << ": a row of rooms names no folder";
            continue;
        }
        std::set<std::string> allowed = row.Listed, seenByAny;
        if (std::string own = RoomOfFolder(row.Place->Text); !own.empty()) allowed.insert(own);
        for (const Token *t : row.Libraries) {
            std::string target = TargetOf(t->Text);
            named.insert(target);
            auto sees = build.Sees.find(target);
            if (sees == build.Sees.end()) {
                if (!build.Names.count(target))
                    ADD_FAILURE() << Where(*t) << " is built by no CMakeLists.txt";
                continue;
            }
            for (const std::string &room : sees->second) {
                seenByAny.insert(room);
                if (!allowed.count(room))
                    ADD_FAILURE() << Where(*t) << " sees the room `" << room
                                  << "` (CMakeLists.txt), which the row of " << row.Place->Text
                                  << " does not allow";
            }
        }
        for (const std::string &room : row.Listed)
            if (!seenByAny.count(room))
                ADD_FAILURE() << MapName << ":" << row.Line << ": the row of " << row.Place->Text
                              << " allows the room `" << room
                              << "`, which none of its libraries sees (CMakeLists.txt)";
    }
    for (const auto &[target, sees] : build.Sees)
        if (!named.count(target))
            ADD_FAILURE() << "CMakeLists.txt builds " << target
                          << ", which sees rooms, but the table of rooms in " << MapName
                          << " has no row naming it";
}

// The map says each folder's README gives its room's rule: the folders its
// "May include:" sentence names (up to its first full stop or semicolon,
// outside parentheses; the room's own folder may go unsaid) are the rooms its
// row allows.
TEST(ArchitectureMap, EachRoomsReadmeAllowsWhatItsRowAllows) {
    std::vector<RoomRow> rows;
    ASSERT_TRUE(RoomRows(rows));
    int read = 0;
    for (const RoomRow &row : rows) {
        if (!row.Place) continue;
        std::string own = RoomOfFolder(row.Place->Text);
        if (own.empty()) continue; // a program's files: their folder's README is another room's
        std::string readmePath = row.Place->Text + "README.md";
        std::string readme = ReadText(Root + "/" + readmePath);
        size_t at = readme.find("May include:");
        if (at == std::string::npos) {
            ADD_FAILURE() << readmePath << " does not say what its room may include";
            continue;
        }
        read++;
        std::set<std::string> said;
        int depth = 0;
        for (size_t k = at; k < readme.size(); k++) {
            char c = readme[k];
            if (c == '(') depth++;
            if (c == ')') depth--;
            if (depth == 0 &&
                (c == ';' ||
                 (c == '.' && (k + 1 == readme.size() ||
                               std::isspace(static_cast<unsigned char>(readme[k + 1]))))))
                break;
            if (c != '`') continue;
            size_t close = readme.find('`', k + 1);
            if (close == std::string::npos) break;
            std::string folder = readme.substr(k + 1, close - k - 1);
            k = close;
            if (depth > 0) continue;
            std::string room = RoomOfFolder(folder);
            if (room.empty())
                ADD_FAILURE() << readmePath << ": `" << folder << "` is no room's folder";
            else if (room != own)
                said.insert(room);
        }
        if (said != row.Listed) {
            std::string says, map;
            for (const std::string &r : said)
                says += " " + r;
            for (const std::string &r : row.Listed)
                map += " " + r;
            ADD_FAILURE() << readmePath << " says its room may include" << says << "; " << MapName
                          << ":" << row.Line << " says" << map;
        }
    }
    EXPECT_GT(read, 0);
}

} // namespace
