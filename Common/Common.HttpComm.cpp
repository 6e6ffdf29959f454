#include "Common.HttpComm.h"
