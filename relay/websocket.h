// The relay's WebSocket endpoint for the browser app.
#pragma once
