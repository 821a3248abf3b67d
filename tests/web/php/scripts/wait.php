<?php
// Creates wait/<me>, then waits (at most 20 s) until wait/<other> exists: two requests
// both finish only when they run at the same time.
$dir = $_GET['dir'];
touch("$dir/{$_GET['me']}");
for ($i = 0; $i < 2000 && !file_exists("$dir/{$_GET['other']}"); $i++) usleep(10000);
echo file_exists("$dir/{$_GET['other']}") ? "met {$_GET['other']}" : "alone";
