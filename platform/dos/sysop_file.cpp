// The check of a sysop's settings file, made on the file opened (not on its
// name), so a file swapped in between the look and the read is never read.
#include "platform/dos/sysop_file.h"
#include "platform/dos/file_host.h"
#include "platform/pc/file_system.h"
#include "platform/pc/halt.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Platform::Dos {

namespace {

std::string Refusal(const std::string &path, const char *what) {
    return "brimlet: " + path + " is not honoured: " + what +
           " (it must be a regular file owned by the door's user or root, writable by no one "
           "but its owner)";
}

// A sysop's file read while they are kept (KeepSysopFiles): what its
// reading gave, so the next read of the same file takes the same.
struct KeptSysopFile {
    std::string Path; // the DOS path as asked for
    int Error = DosOk;
    std::string Why;   // the refusal's line
    std::string Bytes; // what was read, at most Max of them
    int Max = 0;
};
bool KeepingSysopFiles = false;
std::vector<KeptSysopFile> KeptSysopFiles;

// Reads the file: its error, and the refusal's line in why.
int ReadSysopFileOnce(const ShortStr &dosPath, uint8_t *bytes, int max, int &length,
                      std::string &why) {
    length = 0;
    if (FileHost::MissingFromKeptListing(dosPath)) return DosFileNotFound;
    TextFile f;
    int err = OpenSysopSettings(f, dosPath, why);
    if (err != DosOk) return err;
    err = ReadTextBytes(f, bytes, max, length);
    CloseText(f);
    return err;
}

} // namespace

void FileHost::KeepSysopFiles(bool on) {
    KeepingSysopFiles = on;
    KeptSysopFiles.clear();
}

int OpenSysopSettings(TextFile &f, const ShortStr &dosPath, std::string &why) {
    why.clear();
    std::string path = HostPath(dosPath);
    int err = FileHost::OpenSharedHostText(f, path);
    if (err == DosFileNotFound || err == DosPathNotFound) return err;
    if (err != DosOk) {
        struct stat st;
        bool link = Pc::Files().LinkStatus(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        why = Refusal(path, link ? "it is a link another user made, or leads to no regular file"
                                 : "it is no regular file, or cannot be read");
        return DosAccessDenied;
    }
    struct stat st;
    if (Pc::Files().FileStatus(f.Fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        CloseText(f);
        why = Refusal(path, "it is no regular file");
        return DosAccessDenied;
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        CloseText(f);
        char what[80];
        snprintf(what, sizeof what, "it is owned by user %u", unsigned(st.st_uid));
        why = Refusal(path, what);
        return DosAccessDenied;
    }
    // Group write too: in a BBS's group folder the group is every node's user.
    if (st.st_mode & (S_IWOTH | S_IWGRP)) {
        CloseText(f);
        char what[80];
        snprintf(what, sizeof what, "%s may write it (mode %04o)",
                 st.st_mode & S_IWOTH ? "any user" : "its group", unsigned(st.st_mode & 07777));
        why = Refusal(path, what);
        return DosAccessDenied;
    }
    return DosOk;
}

int ReadSysopFile(const ShortStr &dosPath, uint8_t *bytes, int max, int &length) {
    length = 0;
    std::string path = dosPath.Str(), why;
    const KeptSysopFile *kept = nullptr;
    for (const KeptSysopFile &k : KeptSysopFiles)
        // A read of more than was kept reads the file again, unless it was
        // kept whole.
        if (k.Path == path && (max <= k.Max || int(k.Bytes.size()) < k.Max)) kept = &k;
    int err;
    if (kept) {
        err = kept->Error;
        why = kept->Why;
        length = std::min(max, int(kept->Bytes.size()));
        std::memcpy(bytes, kept->Bytes.data(), size_t(length));
    } else {
        err = ReadSysopFileOnce(dosPath, bytes, max, length, why);
        if (KeepingSysopFiles) {
            KeptSysopFile k;
            k.Path = path;
            k.Error = err;
            k.Why = why;
            k.Bytes.assign(reinterpret_cast<const char *>(bytes), size_t(length));
            k.Max = max;
            KeptSysopFiles.push_back(std::move(k));
        }
    }
    if (err == DosAccessDenied) {
        Pc::SetStopLine(why);
        Pc::Halt(2);
    }
    return err;
}

bool NextSysopLine(const uint8_t *bytes, int length, int &at, ShortStr &line) {
    while (at < length) {
        line = ShortStr();
        while (at < length && bytes[at] != '\r' && bytes[at] != '\n')
            line.Append(bytes[at++]);
        while (at < length && (bytes[at] == '\r' || bytes[at] == '\n'))
            at++;
        line = Trimmed(line);
        if (!line.Empty()) return true;
    }
    return false;
}

int ReadSysopSettings(const ShortStr &dosPath, std::vector<SysopSetting> &settings, int max) {
    // Static only to keep 16 KiB off the stack; nothing in it is kept from one
    // call to the next.
    static uint8_t bytes[16 * 1024];
    settings.clear();
    int length = 0;
    int err = ReadSysopFile(dosPath, bytes, int(sizeof bytes), length);
    if (err != DosOk) return err;
    ShortStr line;
    for (int at = 0; int(settings.size()) < max && NextSysopLine(bytes, length, at, line);) {
        if (line.At(1) == '#' || line.At(1) == ';') continue;
        int eq = 0;
        for (int k = 1; k <= line.Length && !eq; k++)
            if (line.At(k) == '=') eq = k;
        if (!eq) continue;
        SysopSetting &s = settings.emplace_back();
        s.Key = Trimmed(Cut(line, eq - 1));
        for (int k = 0; k < s.Key.Length; k++)
            s.Key.Bytes[k] = UpCase(s.Key.Bytes[k]);
        s.Value = Trimmed(Printable(After(line, eq)));
    }
    return DosOk;
}

int ReadSysopSettings(const ShortStr &dosPath, SysopSetting *settings, int max, int &count) {
    std::vector<SysopSetting> read;
    int err = ReadSysopSettings(dosPath, read, max);
    count = int(read.size());
    std::copy(read.begin(), read.end(), settings);
    return err;
}

} // namespace Platform::Dos
