<?php
// Marks dir/<me> as started, then holds (at most 20 s) until dir/go exists: the test says when
// it ends, and markers that all exist at once show scripts running at the same time.
$dir = $_GET['dir'];
touch("$dir/{$_GET['me']}");
for ($i = 0; $i < 2000 && !file_exists("$dir/go"); $i++) usleep(10000);
echo file_exists("$dir/go") ? "done {$_GET['me']}" : "nobody said go";
