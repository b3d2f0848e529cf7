#!/bin/sh
# /usr/local/bin/brimlet-guest: xinetd hands over the caller's raw telnet
# connection as stdin, stdout and stderr; each caller gets a drop file of
# their own (a guest on COM1 with 30 minutes) and the wall is shared; the
# door asks each caller's terminal whether it speaks UTF-8 or code page 437.
node=$(mktemp -d /tmp/brimlet-guest.XXXXXX) || exit 1
trap 'rm -rf "$node"' EXIT
printf '%s\r\n' "TELNET WALL" SYSOP NAME COM1 "38400 BAUD,N,8,1" 0 GUEST CALLER \
    "" 1 10 30 >"$node/DORINFO1.DEF"
BRIMLET_COM1=stdio,telnet,detect /usr/bin/brimlet "$node" /var/lib/brimlet/wall
