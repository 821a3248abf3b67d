<?php
// Kills the helper process that forked this script's worker (the worker dies with it).
posix_kill(posix_getppid(), 9);
echo "still here";
