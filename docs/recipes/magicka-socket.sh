#!/bin/sh
# /magicka/doors/brimlet.sh NODE SOCKET, for a door with Stdio = false
BRIMLET_COM1="fd:$2,telnet" exec /usr/bin/brimlet /magicka/node$1/door.sys /magicka/doors/brimlet
