#!/usr/bin/env python3
"""A network of boards sharing one wall over echomail, on this machine.

Builds N boards (default 10) from the shipped templates in docs/echomail/hub
and docs/echomail/leaf: two hubs linked to each other, the leaves shared
between them, every board its own crashmail, its binkd (the hubs' on
loopback ports held for the run) and its wall with the built door. Every
board runs its poll as cron would, all at once; callers save one-liners on
random boards through the real door; one leaf is cut off for a while and
healed. Then it waits until every board has taken every entry and prints
the time that took after the heal and the entries lost, duplicated and
looped (a board that took its own back).

  scripts/ftn-network.py [BOARDS] [--saves N] [--drop-one] [--keep DIR]

--drop-one: afterwards one leaf's packet is deleted on its way; every other
board must then log the one-liner that never arrived. Exit code 0 when the
network converged with nothing lost, duplicated or looped (and, with
--drop-one, the gap was reported everywhere), 1 otherwise, 2 for bad use.
"""
import argparse
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEMPLATES = os.path.join(ROOT, "docs", "echomail")
MENU = b"\x1b[24;1H"


def held_port():
    """A loopback port below the ephemeral range, held for the whole run: the
    socket that found it stays bound (SO_REUSEADDR, never listening), so no
    other test's plain bind takes it while binkd, which binds with
    SO_REUSEADDR too, can still listen on it."""
    while True:
        port = random.randint(20000, 32000)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("127.0.0.1", port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            return s, port
        except OSError:
            s.close()


class Board:
    def __init__(self, net, node, hub, uplink):
        self.net, self.node, self.hub, self.uplink = net, node, hub, uplink
        self.address = "2:5020/%d" % node
        self.name = ("HUB%d" if hub else "LEAF%d") % node
        self.dir = os.path.join(net.root, self.name)
        self.leaves = []
        self.port = 0
        self.cut = threading.Event()
        self.poll_lock = threading.Lock()  # held for a poll under way
        self.server = None

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def local(self, template, text):
        """A template's text with the places, the addresses and the ports of
        this board; the lines of the template's one leaf stand for each of
        this hub's leaves."""
        example_self = "2:5020/1" if template == "hub" else "2:5020/10"
        out = []
        for line in text.splitlines():
            if template == "hub" and "2:5020/10" in line and not line.startswith(";"):
                if line.startswith("EXPORT"):
                    links = ["@PEER@"] + [l.address for l in self.leaves]
                    out.append("EXPORT " + " ".join(links))
                    continue
                for leaf in self.leaves:
                    out.append(line.replace("2:5020/10", leaf.address))
                continue
            out.append(line)
        text = "\n".join(out) + "\n"
        text = text.replace("/etc/ftn", self.path("etc"))
        text = text.replace("/var/spool/ftn", self.path("spool"))
        text = text.replace("/var/log/ftn", self.path("log"))
        peer = self.uplink.address if self.uplink else None
        if template == "hub":
            other = "2:5020/2"
            text = re.sub(r"\b2:5020/2\b", "@PEER@", text)
        else:
            other = "2:5020/1"
            text = re.sub(r"\b2:5020/1\b(?!0)", "@PEER@", text)
        text = re.sub(re.escape(example_self) + r"\b(?![0-9])", self.address, text)
        text = text.replace("@PEER@", peer or other)
        if self.uplink:
            for host in ("hub1.example.org:24554", "hub2.example.org:24554"):
                text = text.replace(host, "127.0.0.1:%d" % self.uplink.port)
        text = text.replace("iport 24554", "iport %d" % self.port)
        text = re.sub(r"^node=\d+$", "node=%d" % self.node, text, flags=re.M)
        text = re.sub(r"^spread=\d+$", "spread=%d" % self.net.spread, text, flags=re.M)
        text = re.sub(r"^name    = \w+$", "name    = " + self.name, text, flags=re.M)
        return text

    def set_up(self):
        template = "hub" if self.hub else "leaf"
        for d in ("etc", "log", "drop", "wall", "spool/inbound", "spool/outbound",
                  "spool/tmp", "spool/packets", "spool/msg/bad", "spool/msg/brimlet.wall"):
            os.makedirs(self.path(d), exist_ok=True)
        for f, where in (("crashmail.prefs", "etc"), ("binkd.cfg", "etc"), ("toss", "etc"),
                         ("poll", "etc"), ("brimlet.ftn", "wall")):
            with open(os.path.join(TEMPLATES, template, f)) as t:
                text = self.local(template, t.read())
            if not self.hub and f == "poll" and self.uplink is None:
                raise RuntimeError("a leaf without a hub")
            target = self.path(where, f)
            with open(target, "w") as out:
                out.write(text)
            os.chmod(target, 0o755 if f in ("toss", "poll") else 0o644)
        with open(self.path("drop", "DORINFO1.DEF"), "w", newline="") as drop:
            drop.write("\r\n".join(["TEST BBS", "SYSOP", "NAME", "COM1", "38400 BAUD,N,8,1", "0",
                                    "CALLER", self.name, "SOMEWHERE", "1", "100", "45"]) + "\r\n")

    def run(self, args, timeout=120):
        return subprocess.run(args, cwd="/", stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=timeout).returncode

    def start_server(self):
        log = open(self.path("log", "binkd-server.out"), "ab")
        self.server = subprocess.Popen(["/usr/sbin/binkd", "-s", self.path("etc", "binkd.cfg")],
                                       cwd="/", stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=log, start_new_session=True)

    def stop_server(self):
        if self.server:
            self.server.terminate()
            try:
                self.server.wait(10)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()

    def poll_loop(self, stop):
        while not stop.is_set():
            with self.poll_lock:
                if not self.cut.is_set():
                    self.run([self.path("etc", "poll")])
            time.sleep(0.1)

    def save(self, text):
        """A caller saves text through the door; whether it was saved."""
        a, b = socket.socketpair()
        env = {k: v for k, v in os.environ.items() if not k.startswith("BRIMLET_")}
        env.update(BRIMLET_COM1="stdio", BRIMLET_LOCAL="off", BRIMLET_SPEAKER="off")
        p = subprocess.Popen([self.net.door, self.path("drop"), self.path("wall")], stdin=b,
                             stdout=b, stderr=subprocess.DEVNULL, env=env)
        b.close()
        got = b""
        a.settimeout(0.2)

        def wait(what, seconds=30):
            nonlocal got
            end = time.time() + seconds
            while what not in got and time.time() < end:
                try:
                    data = a.recv(65536)
                    if not data:
                        break
                    got += data
                except socket.timeout:
                    pass
            return what in got

        ok = wait(MENU)
        if ok:
            a.sendall(b"e" + text.encode() + b"\r")
            ok = wait(b"(a/R)")
        if ok:
            a.sendall(b"R")
            ok = wait(b"Press any Key")
        if ok:
            a.sendall(b" ")
        try:
            code = p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()
            code = p.wait()
        a.close()
        return ok and code == 0

    def log(self):
        try:
            with open(self.path("wall", "brimecho.log"), encoding="latin-1") as f:
                return f.read()
        except OSError:
            return ""


class Network:
    def __init__(self, boards, spread, door):
        self.root = tempfile.mkdtemp(prefix="brimlet-net-")
        self.spread = spread
        self.door = door
        self.wall_tool = os.path.join(os.path.dirname(door), "keeper", "brimlet-wall")
        self.held = []
        hubs = [Board(self, 1, True, None), Board(self, 2, True, None)]
        hubs[0].uplink, hubs[1].uplink = hubs[1], hubs[0]
        self.boards = list(hubs)
        for k in range(boards - 2):
            hub = hubs[k % 2]
            leaf = Board(self, 3 + k, False, hub)
            hub.leaves.append(leaf)
            self.boards.append(leaf)
        for b in hubs:
            sock, b.port = held_port()
            self.held.append(sock)
        for b in self.boards:
            b.set_up()
        self.saved = []  # (board, text)
        self.lock = threading.Lock()

    def leaves(self):
        return [b for b in self.boards if not b.hub]


def look_everywhere(net):
    """A caller comes to every board: the door's load takes what arrived
    (brimlet-wall echo, which loads the wall with the door's own code first)."""
    procs = [subprocess.Popen([net.wall_tool, b.path("wall"), "echo"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for b in net.boards]
    for p in procs:
        p.wait()


def counts(net):
    """Per entry saved, how often each other board took it; the looped."""
    look_everywhere(net)
    lost = duplicated = looped = 0
    missing = []
    logs = {b.name: b.log() for b in net.boards}
    for board, text in net.saved:
        for other in net.boards:
            if other is board:
                continue
            n = len(re.findall(r"(?:\) taken|newer ones fill the wall): CALLER %s: %s\r?\n" %
                               (re.escape(board.name), re.escape(text)), logs[other.name]))
            if n == 0:
                lost += 1
                missing.append((other.name, text))
            elif n > 1:
                duplicated += n - 1
    for b in net.boards:
        looped += logs[b.name].count("this system's own, come back through the network")
    return lost, duplicated, looped, missing


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("boards", nargs="?", type=int, default=10)
    parser.add_argument("--saves", type=int, default=0, help="one-liners saved (default 3 a board)")
    parser.add_argument("--spread", type=int, default=0,
                        help="seconds of the poll's cycle (default: one per board)")
    parser.add_argument("--timeout", type=int, default=300, help="seconds to wait for convergence")
    parser.add_argument("--drop-one", action="store_true")
    parser.add_argument("--keep", action="store_true", help="leave the boards' folders")
    parser.add_argument("--door", default=os.path.join(ROOT, "build", "brimlet"))
    parser.add_argument("--wall-tool", default=None, help="brimlet-wall (default: beside the door)")
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    if args.boards < 3:
        parser.error("at least 3 boards: two hubs and a leaf")
    for tool in ("/usr/bin/crashmail", "/usr/sbin/binkd", "/usr/bin/flock", args.door,
                 args.wall_tool or os.path.join(os.path.dirname(args.door), "keeper",
                                                "brimlet-wall")):
        if not os.access(tool, os.X_OK):
            print("%s is missing (bash scripts/install-deps.sh; cmake --build build)" % tool,
                  file=sys.stderr)
            return 2
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    random.seed(seed)
    os.umask(0o002)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    net = Network(args.boards, args.spread or args.boards + 1, args.door)
    if args.wall_tool:
        net.wall_tool = args.wall_tool
    saves = args.saves or 3 * args.boards
    print("%d boards in %s (seed %d), polls every %d s, %d saves" %
          (args.boards, net.root, seed, net.spread, saves), flush=True)
    stop = threading.Event()
    threads = []
    result = 1
    try:
        for b in net.boards:
            if b.hub:
                b.start_server()
        for b in net.boards:
            t = threading.Thread(target=b.poll_loop, args=(stop,), daemon=True)
            t.start()
            threads.append(t)
        cut = random.choice(net.leaves())
        cut.cut.set()
        print("cut off: %s" % cut.name, flush=True)

        def saver(k):
            board = random.choice(net.boards)
            text = "entry %d of %s %06x" % (k, board.name, random.randrange(1 << 24))
            time.sleep(random.uniform(0, net.spread / 2))
            if board.save(text):
                with net.lock:
                    net.saved.append((board, text))
            else:
                print("a save on %s did not come through" % board.name, flush=True)

        savers = [threading.Thread(target=saver, args=(k,)) for k in range(saves)]
        for t in savers:
            t.start()
        for t in savers:
            t.join()
        # The cut-off board has missed a full wall and more by now.
        healed = time.time()
        cut.cut.clear()
        print("healed: %s" % cut.name, flush=True)
        end = healed + args.timeout
        lost, duplicated, looped, missing = counts(net)
        while lost and time.time() < end:
            time.sleep(1)
            lost, duplicated, looped, missing = counts(net)
        converged = time.time() - healed
        print("converged %.0f s after the heal: %d saved, %d lost, %d duplicated, %d looped" %
              (converged, len(net.saved), lost, duplicated, looped), flush=True)
        for where, text in missing[:10]:
            print("  not at %s: %s" % (where, text))
        ok = lost == 0 and duplicated == 0 and looped == 0 and len(net.saved) == saves
        if ok and args.drop_one:
            ok = drop_one(net, end)
        result = 0 if ok else 1
    finally:
        stop.set()
        for t in threads:
            t.join()
        for b in net.boards:
            b.stop_server()
        for s in net.held:
            s.close()
        if args.keep or result != 0:
            print("the boards are kept in %s" % net.root)
        else:
            shutil.rmtree(net.root, ignore_errors=True)
    return result


def drop_one(net, end):
    """One leaf's packet is deleted on its way to the hub: every other board
    must log the one-liner that never arrived once the next one comes."""
    # A leaf whose one-liners the others have taken before, so they know
    # which serial comes next.
    leaf = random.choice([b for b in net.leaves() if any(s is b for s, _ in net.saved)] or
                         net.leaves())
    if not any(s is leaf for s, _ in net.saved):
        first = "before the lost one %06x" % random.randrange(1 << 24)
        if not leaf.save(first):
            return False
        net.saved.append((leaf, first))
        while counts(net)[0] and time.time() < end:
            time.sleep(2)
    leaf.cut.set()
    with leaf.poll_lock:  # a poll under way ends
        pass
    lost_text = "lost on the way %06x" % random.randrange(1 << 24)
    if not leaf.save(lost_text):
        return False
    flock = ["/usr/bin/flock", leaf.path("spool", "toss.lock")]
    leaf.run(flock + ["/usr/bin/crashmail", "SETTINGS", leaf.path("etc", "crashmail.prefs"),
                      "SCAN"])
    for d in ("spool/packets", "spool/outbound"):
        for dirpath, _, files in os.walk(leaf.path(d)):
            for f in files:
                os.remove(os.path.join(dirpath, f))
    after = "after the lost one %06x" % random.randrange(1 << 24)
    if not leaf.save(after):
        return False
    net.saved.append((leaf, after))
    leaf.cut.clear()
    want = "1 one-liner of %s never arrived" % leaf.address
    others = [b for b in net.boards if b is not leaf]
    while time.time() < end:
        lost, duplicated, looped, _ = counts(net)
        told = [b for b in others if want in b.log()]
        if lost == 0 and len(told) == len(others):
            break
        time.sleep(2)
    lost, duplicated, looped, _ = counts(net)
    told = [b for b in others if want in b.log()]
    print("one packet of %s deleted on the way: %d of %d boards logged \"%s\"; then %d lost, "
          "%d duplicated, %d looped" % (leaf.name, len(told), len(others), want, lost,
                                        duplicated, looped), flush=True)
    return len(told) == len(others) and lost == 0 and duplicated == 0 and looped == 0


if __name__ == "__main__":
    sys.exit(main())
