<?php
// Prints the working directory it starts in, then leaves it for another.
echo getcwd();
chdir(sys_get_temp_dir());
