// Which Mac this is, as far as the tool must know it: whether a built-in display taken
// out of the desktop comes back on its own when the external display leaves.
#pragma once

// True on the Macs whose built-in display, once taken out, comes back only when the
// lid is closed and opened (read from the model identifier; a model that cannot be
// read is taken for one whose panel comes back).
bool panel_returns_only_through_lid_cycle();
