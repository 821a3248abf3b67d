<?php
// The start page of the sample document root: shows that PHP runs inside Tarvo Pondrel.
$visits = (int)($_COOKIE['visits'] ?? 0) + 1;
setcookie('visits', (string)$visits, ['path' => '/', 'httponly' => true, 'samesite' => 'Lax']);
$name = trim($_POST['name'] ?? '');
?>
<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Tarvo Pondrel</title>
<link rel="stylesheet" href="/style.css"></head>
<body>
<h1>Tarvo Pondrel is running</h1>
<p>PHP <?= htmlspecialchars(PHP_VERSION) ?> through <?= htmlspecialchars(php_sapi_name()) ?>,
   served on port <?= htmlspecialchars($_SERVER['SERVER_PORT']) ?>.</p>
<p>Visit number <?= $visits ?> from this browser.</p>
<?php if ($name !== ''): ?>
<p>Hello, <?= htmlspecialchars($name) ?>!</p>
<?php endif; ?>
<form method="post" action="/">
  <label>Your name <input name="name"></label>
  <button>Greet me</button>
</form>
<p><a href="/index.html">The static page</a></p>
</body>
</html>
