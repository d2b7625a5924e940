// Asynchronous files.
#pragma once

// Start-up step.
void __afile_init(void);
