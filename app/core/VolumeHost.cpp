#include "app/core/VolumeHost.hpp"
