// Runs dynalite's command line, but keeps serving when a client goes away in
// the middle of a request (a test process killed mid-save): dynalite throws
// that "aborted" error from its request handler, which would end the server.
process.on('uncaughtException', (err) => {
  if (err && err.code === 'ECONNRESET') return;
  console.error(err);
  process.exit(1);
});
require('dynalite/cli.js');
