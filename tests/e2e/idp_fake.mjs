// A loopback OpenID Connect identity provider for the org-mode tests, built
// on jose: discovery, an authorization endpoint with a sign-in page for
// Chromium (pick an account, press "Sign in"), the authorization-code grant
// with PKCE and client_secret_post, and a key set holding one RSA and one EC
// P-256 signing key. ID tokens carry the account's email, name and groups.
// Every request is logged for the tests to read.
import crypto from 'node:crypto';
import http from 'node:http';

import { SignJWT, exportJWK, generateKeyPair } from 'jose';

export class IdpFake {
  // `accounts`: [{ sub, email, name, groups }]; `signingAlg`: 'RS256' or 'ES256'.
  static async start({ clientId, clientSecret, redirectUris, accounts, signingAlg = 'RS256' }) {
    const idp = new IdpFake();
    Object.assign(idp, { clientId, clientSecret, redirectUris, accounts, signingAlg });
    idp.keys = {
      RS256: { kid: 'rsa-1', ...(await generateKeyPair('RS256', { extractable: true })) },
      ES256: { kid: 'ec-1', ...(await generateKeyPair('ES256', { extractable: true })) },
    };
    idp.codes = new Map();
    idp.requests = [];
    idp.server = http.createServer((req, res) => idp.handle(req, res).catch((error) => {
      res.writeHead(500).end(String(error));
    }));
    await new Promise((resolve) => idp.server.listen(0, '127.0.0.1', resolve));
    idp.issuer = `http://127.0.0.1:${idp.server.address().port}`;
    return idp;
  }

  async stop() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  async handle(req, res) {
    const url = new URL(req.url, this.issuer);
    const body = req.method === 'POST' ? await readBody(req) : '';
    this.requests.push({ method: req.method, path: url.pathname, query: url.search, body });
    const form = new URLSearchParams(body);
    if (url.pathname === '/.well-known/openid-configuration') {
      return json(res, 200, {
        issuer: this.issuer,
        authorization_endpoint: `${this.issuer}/auth`,
        token_endpoint: `${this.issuer}/token`,
        jwks_uri: `${this.issuer}/jwks`,
        response_types_supported: ['code'],
        subject_types_supported: ['public'],
        id_token_signing_alg_values_supported: ['RS256', 'ES256'],
        code_challenge_methods_supported: ['S256'],
        token_endpoint_auth_methods_supported: ['client_secret_post'],
      });
    }
    if (url.pathname === '/jwks') {
      const keys = [];
      for (const [alg, key] of Object.entries(this.keys)) {
        keys.push({ ...(await exportJWK(key.publicKey)), kid: key.kid, alg, use: 'sig' });
      }
      return json(res, 200, { keys });
    }
    if (url.pathname === '/auth' && req.method === 'GET') return this.signInPage(res, url.searchParams);
    if (url.pathname === '/auth/sign-in' && req.method === 'POST') return this.signIn(res, form);
    if (url.pathname === '/token' && req.method === 'POST') return this.token(res, form);
    res.writeHead(404).end('not found');
  }

  signInPage(res, params) {
    const problem = this.checkAuthorization(params);
    if (problem) return html(res, 400, `<p>${escape(problem)}</p>`);
    const hidden = [...params].map(([k, v]) => `<input type="hidden" name="${escape(k)}" value="${escape(v)}">`);
    const options = this.accounts.map((a) => `<option value="${escape(a.sub)}">${escape(a.email)}</option>`);
    return html(res, 200, `<form method="post" action="/auth/sign-in">${hidden.join('')}
      <select name="account">${options.join('')}</select><button type="submit">Sign in</button></form>`);
  }

  checkAuthorization(params) {
    if (params.get('client_id') !== this.clientId) return 'unknown client';
    if (!this.redirectUris.includes(params.get('redirect_uri'))) return 'unregistered redirect_uri';
    if (params.get('response_type') !== 'code') return 'response_type must be code';
    if (params.get('code_challenge_method') !== 'S256' || !params.get('code_challenge')) return 'PKCE S256 required';
    if (!params.get('nonce')) return 'nonce required';
    return null;
  }

  signIn(res, form) {
    const problem = this.checkAuthorization(form);
    const account = this.accounts.find((a) => a.sub === form.get('account'));
    if (problem || !account) return html(res, 400, `<p>${escape(problem || 'unknown account')}</p>`);
    const code = crypto.randomBytes(24).toString('base64url');
    this.codes.set(code, {
      account, nonce: form.get('nonce'), challenge: form.get('code_challenge'), redirectUri: form.get('redirect_uri'),
    });
    const back = new URL(form.get('redirect_uri'));
    back.searchParams.set('code', code);
    back.searchParams.set('state', form.get('state'));
    res.writeHead(302, { Location: back.toString() }).end();
  }

  async token(res, form) {
    if (form.get('client_id') !== this.clientId || form.get('client_secret') !== this.clientSecret) {
      return json(res, 401, { error: 'invalid_client' });
    }
    if (form.get('grant_type') !== 'authorization_code') return json(res, 400, { error: 'unsupported_grant_type' });
    const grant = this.codes.get(form.get('code'));
    this.codes.delete(form.get('code'));
    const verifier = form.get('code_verifier') ?? '';
    const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
    if (!grant || grant.redirectUri !== form.get('redirect_uri') || grant.challenge !== challenge) {
      return json(res, 400, { error: 'invalid_grant' });
    }
    const key = this.keys[this.signingAlg];
    const idToken = await new SignJWT({
      email: grant.account.email, email_verified: true, name: grant.account.name, groups: grant.account.groups,
      nonce: grant.nonce,
    }).setProtectedHeader({ alg: this.signingAlg, kid: key.kid })
      .setIssuer(this.issuer).setAudience(this.clientId).setSubject(grant.account.sub)
      .setIssuedAt().setExpirationTime('10m').sign(key.privateKey);
    return json(res, 200, {
      access_token: crypto.randomBytes(24).toString('base64url'), token_type: 'Bearer', expires_in: 600,
      id_token: idToken,
    });
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    let data = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { data += c; });
    req.on('end', () => resolve(data));
    req.on('error', reject);
  });
}

function json(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' }).end(JSON.stringify(body));
}

function html(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8' })
    .end(`<!doctype html><html><body>${body}</body></html>`);
}

function escape(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}
