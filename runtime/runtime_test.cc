#include <gtest/gtest.h>
#include "runtime.hpp"
TEST(Placeholder, Builds) {}
