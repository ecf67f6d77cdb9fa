#!/bin/sh
# The browser of the end-to-end tests' prefix: writes down each address that
# the program's web label had the shell open.
echo "$1" >>"$USBTEST_OPENED"
