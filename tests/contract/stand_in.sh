#!/bin/sh
# The immutable attribute for the contract's exe under Wine run as root,
# which cannot set it itself: sets (+i) or clears (-i) it on FILE, then
# makes MARKER, by which the Windows program learns that it is done (Wine
# gives it no process handle to wait on for a Unix program).
#   stand_in.sh +i|-i FILE MARKER
chattr "$1" "$2" && : >"$3"
