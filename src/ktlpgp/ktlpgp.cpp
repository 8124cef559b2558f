#include "ktlpgp/ktlpgp.h"
