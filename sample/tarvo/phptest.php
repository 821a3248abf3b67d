<?php
// The PHP test of the sample folder: a cookie that counts visits and a form that answers.
$visits = (int)($_COOKIE['visits'] ?? 0) + 1;
setcookie('visits', (string)$visits, ['path' => '/', 'httponly' => true, 'samesite' => 'Lax']);
$name = trim($_POST['name'] ?? '');
?>
<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Tarvo Pondrel</title>
<link rel="stylesheet" href="/style.css"></head>
<body>
<main>
<section class="card">
<h1>PHP test</h1>
<p>PHP <?= htmlspecialchars(PHP_VERSION) ?> through <?= htmlspecialchars(php_sapi_name()) ?>,
   served on port <?= htmlspecialchars($_SERVER['SERVER_PORT']) ?>.</p>
<p>Visit number <?= $visits ?> from this browser.</p>
<?php if ($name !== ''): ?>
<p>Hello, <?= htmlspecialchars($name) ?>!</p>
<?php endif; ?>
<form method="post" action="/phptest.php">
  <label>Your name <input name="name"></label>
  <button>Greet me</button>
</form>
<p><a href="/">Back to the start page</a></p>
</section>
</main>
</body>
</html>
