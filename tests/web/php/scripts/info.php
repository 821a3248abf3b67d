<?php
echo "version\t", phpversion('idPHPRunner'), "\n";
phpinfo(INFO_MODULES | INFO_GENERAL);
