<?php
// Prints `lines` numbered lines of 8 bytes ("0000000\n", "0000001\n", ...) without flushing.
$lines = (int)($_GET['lines'] ?? 0);
for ($i = 0; $i < $lines; $i++) printf("%07d\n", $i % 10000000);
