#!/bin/sh
# /talisman/doors/brimlet.sh NODE SOCKET, run by RUNDOOR
exec /usr/bin/brimlet /talisman/temp/$1/door32.sys /talisman/doors/brimlet
