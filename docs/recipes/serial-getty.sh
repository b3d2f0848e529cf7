#!/bin/sh
# The BBS that getty starts on a serial line (agetty -n -l /bbs/bbs 38400 ttyS0)
# runs the door on that line: the port in its own right (carrier from DCD,
# settings put back at the end), and no local screen, since the BBS's only
# terminal is the caller's.
BRIMLET_COM1=/dev/ttyS0 BRIMLET_LOCAL=off exec /usr/bin/brimlet /bbs/node1 /bbs/doors/brimlet
