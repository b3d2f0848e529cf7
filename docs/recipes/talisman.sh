#!/bin/sh
# Not run: written from Talisman's documentation, never proven on a Talisman BBS.
# /talisman/doors/brimlet.sh NODE SOCKET, run by RUNDOOR
exec /usr/bin/brimlet /talisman/temp/$1/door32.sys /talisman/doors/brimlet
