// Document files, versions, snapshots, atomic replacement, the change report.
#pragma once
