// The test framework, for every test program.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
