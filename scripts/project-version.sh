#!/usr/bin/env bash
# Prints the project version, written once in CMakeLists.txt.
sed -n 's/^project(env_encryptor VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt"
