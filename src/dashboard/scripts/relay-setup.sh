#!/bin/sh
# Placeholder until the installer is written.
echo "installer not yet available" >&2
exit 1
