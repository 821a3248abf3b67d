<?php
// The start page of the sample folder: what this is, where the folder lies, what to do
// next, and a few facts about the server as PHP sees them. It lists no files of the folder
// and shows the folder's full path (which names the user's home) only to a browser on this
// machine.
function h($value) { return htmlspecialchars((string)$value, ENT_QUOTES); }

$client = $_SERVER['REMOTE_ADDR'] ?? '';
$local = $client === '::1' || str_starts_with($client, '127.') ||
         str_starts_with($client, '::ffff:127.');
$https = ($_SERVER['HTTPS'] ?? '') === 'on';
?>
<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tarvo Pondrel</title>
<link rel="stylesheet" href="/style.css">
<link rel="icon" href="/pondrel.svg" type="image/svg+xml">
</head>
<body>
<header class="masthead">
  <img src="/pondrel.svg" alt="" width="64" height="64">
  <div>
    <h1>Tarvo Pondrel</h1>
    <p class="tagline">Your desktop server is running, and PHP with it.</p>
  </div>
</header>
<main>
  <section class="card">
    <h2>What you are looking at</h2>
    <p>This is the start page of the sample folder that comes with Tarvo Pondrel. It is a PHP
    script, <code>index.php</code>, run by the PHP engine inside the program: the facts below
    come from PHP itself.</p>
  </section>
  <section class="card">
    <h2>Where the folder is</h2>
<?php if ($local): ?>
    <p>The files served here are in <code><?= h(__DIR__) ?></code>.</p>
<?php else: ?>
    <p>The files served here are in the <code>tarvo</code> folder beside the program, on the
    machine that runs Tarvo Pondrel.</p>
<?php endif; ?>
    <p>Browsers on <?= $local ? 'this' : 'that' ?> machine can reach every file in it, and so
    can the clients you allow in the settings window.</p>
  </section>
  <section class="card">
    <h2>Next steps</h2>
    <ol>
      <li>Put the Tarvo web application into the folder. Its own <code>index.php</code>
      replaces this page.</li>
      <li>Choose who may connect under <em>Allowed IP ranges</em> on the <em>Server</em> page
      of the settings window.</li>
      <li>Try PHP on the <a href="/phptest.php">PHP test page</a>: it counts your visits with
      a cookie and answers a form.</li>
    </ol>
  </section>
  <section class="card status">
    <h2>Server facts</h2>
    <dl>
      <dt>PHP</dt><dd><?= h(PHP_VERSION) ?> (<?= h(php_sapi_name()) ?>)</dd>
      <dt>Served on</dt><dd>port <?= h($_SERVER['SERVER_PORT'] ?? '') ?>,
        <?= $https ? 'HTTPS' : 'plain HTTP' ?></dd>
      <dt>Largest upload</dt><dd><?= h(ini_get('upload_max_filesize')) ?></dd>
      <dt>Memory per request</dt><dd><?= h(ini_get('memory_limit')) ?></dd>
      <dt>Time per request</dt><dd><?= h(ini_get('max_execution_time')) ?> s</dd>
      <dt>Your address</dt><dd><?= h($client) ?></dd>
    </dl>
  </section>
</main>
<footer>Tarvo Pondrel &middot; served from your own machine</footer>
</body>
</html>
