#include "platform/result.hpp"
