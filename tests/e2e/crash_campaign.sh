#!/bin/sh
# Runs the crash campaign (tests/e2e/crash_campaign_e2e_test.cpp) against a build.
#   tests/e2e/crash_campaign.sh [rounds] [seed]      (defaults: 15 rounds, a new seed, printed)
# The build folder is build/default unless PELMAR_BUILD_DIR names another. A failed run prints its
# seed: run it again with that seed to replay the same writes and kill moments.
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${PELMAR_BUILD_DIR:-$here/build/default}
cmake --build "$build" --target crash_campaign_e2e_test
export PELMAR_CRASH_ROUNDS="${1:-15}"
if [ $# -ge 2 ]; then
    export PELMAR_CRASH_SEED="$2"
fi
# The environment the test run gives every test (see cmake/PelmarTesting.cmake).
export QT_QPA_PLATFORM=offscreen PELMAR_TEST_LAN=off PELMAR_BIN_DIR="$build/bin" PELMAR_SOURCE_DIR="$here"
exec "$build/tests/crash_campaign_e2e_test" --gtest_also_run_disabled_tests --gtest_filter='CrashCampaign.*'
