// The backend service as the walks of every view need it: no meetings in the cloud, nothing else;
// every request is answered, so no page logs a failed load. The page calls it from its own
// origin, as it calls the real service.
import { createServer } from 'node:http'

/**
 * Starts it on a free loopback port; `meetingsOnGet` lists the (empty) meetings only for GET
 * requests, as a walk that uploads a recording needs; `answer(req, res)` may answer a request
 * first (it returns true when it did). Gives the server and its address.
 */
export async function startEmptyBackend({ meetingsOnGet = false, answer = null } = {}) {
  const server = createServer((req, res) => {
    if (answer?.(req, res)) return
    const cors = {
      'access-control-allow-origin': '*',
      'access-control-allow-headers': 'authorization, content-type',
      'access-control-allow-methods': 'GET, POST, PUT, DELETE',
    }
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors)
      res.end()
      return
    }
    const meetings = (!meetingsOnGet || req.method === 'GET') && req.url.startsWith('/api/v1/meetings')
    res.writeHead(meetings ? 200 : 404, { ...cors, 'content-type': 'application/json' })
    res.end(meetings ? '{"meetings":[]}' : '{"error":"not here"}')
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  return { server, url: `http://127.0.0.1:${server.address().port}` }
}
