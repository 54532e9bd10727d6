#include "relay/websocket.h"
