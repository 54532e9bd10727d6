// The tool's side of the relay.
#pragma once
