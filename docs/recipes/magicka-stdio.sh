#!/bin/sh
# Proven on MagickaBBS 0.9 alpha, source commit d02d9a5ec11cbda795454122c25a49e33733520c.
# /magicka/doors/brimlet.sh NODE SOCKET, for a door with Stdio = true
BRIMLET_COM1=stdio exec /usr/bin/brimlet /magicka/node$1/door.sys /magicka/doors/brimlet
