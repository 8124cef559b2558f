<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Kestrelle</title>
  <meta name="kestrelle/config/environment" content="{{.EmberConf}}">
  <meta name="kestrelle-version" content="{{.version}}">
  <meta name="kestrelle-commit" content="{{.CommitId}}">
  <link rel="stylesheet" href="/static/assets/app.css">
</head>
<body>
  <main id="app" data-website="{{.Website}}" data-email="{{.Email}}">
    <h1>Kestrelle</h1>
    <p>Version <span id="version">{{.version}}</span></p>
    <p>Connection: <span id="status">starting</span></p>
    <ol id="events"></ol>
  </main>
  <script src="/static/assets/ktl-web-app.js"></script>
</body>
</html>
