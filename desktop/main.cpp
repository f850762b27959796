#include "desktop/main.hpp"
