<?php
// Runs until the engine's own time limit ends it.
set_time_limit(1);
echo "spinning\n";
for (;;) {}
