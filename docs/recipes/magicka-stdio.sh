#!/bin/sh
# /magicka/doors/brimlet.sh NODE SOCKET, for a door with Stdio = true
BRIMLET_COM1=stdio exec /usr/bin/brimlet /magicka/node$1/door.sys /magicka/doors/brimlet
