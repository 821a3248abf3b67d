<?php
// Marks dir/<me> as started, then holds (at most 20 s) until dir/go or dir/go-<me> exists: the
// test says when it ends, and markers that all exist at once show scripts running at the same
// time.
$dir = $_GET['dir'];
$me = $_GET['me'];
touch("$dir/$me");
$go = fn() => file_exists("$dir/go") || file_exists("$dir/go-$me");
for ($i = 0; $i < 2000 && !$go(); $i++) usleep(10000);
echo $go() ? "done $me" : "nobody said go";
