// The org-mode tests' identity provider: oidc-provider on 127.0.0.1 (plain
// HTTP, or HTTPS when given a certificate and key) with one
// confidential client (client_secret_post, PKCE required), a fixed set of
// accounts and a sign-in page of its own for Chromium (pick an account,
// press "Sign in"). Consent is granted with the sign-in, so every sign-in is
// one page. ID tokens carry email, email_verified, name and groups, and the
// provider's own auth_time and acr; prompt=login and max_age=0 ask for a
// fresh sign-in as oidc-provider implements them.
//
// `nextLogin` lets a test bend the next sign-in only: an `authTimeOffset` in
// seconds added to the sign-in time (negative: a sign-in that claims to be
// older), or the `acr` the sign-in reports in place of the first acr value
// the request asked for.
import crypto from 'node:crypto';
import http from 'node:http';
import https from 'node:https';

import Provider from 'oidc-provider';

export class OidcIdp {
  // `accounts`: [{ sub, email, name, groups }]; `redirectUris`: every URI the
  // daemon may send back to; `signingAlg`: 'RS256' or 'ES256'; `tls`:
  // { cert, key } in PEM to serve HTTPS, the issuer then https://127.0.0.1:….
  static async start({
    clientId, clientSecret, redirectUris, accounts, signingAlg = 'RS256', acrValues = [], tls,
  }) {
    const idp = new OidcIdp();
    Object.assign(idp, { clientId, accounts, nextLogin: null, requests: [] });
    const serve = (req, res) => {
      idp.requests.push({ method: req.method, url: req.url });
      idp.handle(req, res).catch((error) => {
        if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'text/plain' });
        res.end(String(error));
      });
    };
    idp.server = tls ? https.createServer({ cert: tls.cert, key: tls.key }, serve) : http.createServer(serve);
    await new Promise((resolve) => idp.server.listen(0, '127.0.0.1', resolve));
    idp.issuer = `${tls ? 'https' : 'http'}://127.0.0.1:${idp.server.address().port}`;
    idp.provider = new Provider(idp.issuer, providerConfiguration({
      clientId, clientSecret, redirectUris, accounts, signingAlg, acrValues,
    }));
    idp.callback = idp.provider.callback();
    return idp;
  }

  async stop() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  async handle(req, res) {
    const url = new URL(req.url, this.issuer);
    const match = url.pathname.match(/^\/interaction\/([^/]+)(\/login)?$/);
    if (!match) return this.callback(req, res);
    const details = await this.provider.interactionDetails(req, res);
    if (match[1] !== details.uid) return html(res, 400, '<p>unknown interaction</p>');
    if (req.method === 'GET' && !match[2]) return this.signInPage(res, details);
    if (req.method === 'POST' && match[2]) return this.signIn(req, res, details);
    return html(res, 405, '<p>method not allowed</p>');
  }

  signInPage(res, details) {
    const options = this.accounts.map((a) => `<option value="${escape(a.sub)}">${escape(a.email)}</option>`);
    return html(res, 200, `<form method="post" action="/interaction/${escape(details.uid)}/login">
      <select name="account">${options.join('')}</select><button type="submit">Sign in</button></form>`);
  }

  async signIn(req, res, details) {
    const form = new URLSearchParams(await readBody(req));
    const account = this.accounts.find((a) => a.sub === form.get('account'));
    if (!account) return html(res, 400, '<p>unknown account</p>');
    const bend = this.nextLogin ?? {};
    this.nextLogin = null;
    const { Grant } = this.provider;
    // A grant of the browser's earlier sign-in serves only the same account.
    let grant = details.grantId ? await Grant.find(details.grantId) : undefined;
    if (!grant || grant.accountId !== account.sub) {
      grant = new Grant({ accountId: account.sub, clientId: details.params.client_id });
    }
    grant.addOIDCScope(details.params.scope);
    const grantId = await grant.save();
    const requestedAcr = String(details.params.acr_values ?? '').split(' ').filter(Boolean)[0];
    const login = {
      accountId: account.sub,
      ts: Math.floor(Date.now() / 1000) + (bend.authTimeOffset ?? 0),
      remember: false,
    };
    const acr = bend.acr ?? requestedAcr;
    if (acr) login.acr = acr;
    return this.provider.interactionFinished(req, res, { login, consent: { grantId } },
      { mergeWithLastSubmission: false });
  }
}

function providerConfiguration({ clientId, clientSecret, redirectUris, accounts, signingAlg, acrValues }) {
  const rsa = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' });
  const ec = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).privateKey.export({ format: 'jwk' });
  return {
    clients: [{
      client_id: clientId,
      client_secret: clientSecret,
      redirect_uris: redirectUris,
      grant_types: ['authorization_code'],
      response_types: ['code'],
      token_endpoint_auth_method: 'client_secret_post',
      id_token_signed_response_alg: signingAlg,
    }],
    jwks: { keys: [{ ...rsa, kid: 'rsa-1', alg: 'RS256', use: 'sig' }, { ...ec, kid: 'ec-1', alg: 'ES256', use: 'sig' }] },
    findAccount: async (_ctx, id) => {
      const account = accounts.find((a) => a.sub === id);
      if (!account) return undefined;
      return {
        accountId: id,
        claims: async () => ({
          sub: id, email: account.email, email_verified: true, name: account.name, groups: account.groups ?? [],
        }),
      };
    },
    claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name', 'groups'] },
    // The daemon reads identity from the ID token alone.
    conformIdTokenClaims: false,
    acrValues,
    pkce: { required: () => true },
    features: { devInteractions: { enabled: false } },
    ttl: { AccessToken: 600, AuthorizationCode: 60, IdToken: 600, Interaction: 600, Session: 3600, Grant: 3600 },
    cookies: { keys: [crypto.randomBytes(32).toString('base64url')] },
    renderError: async (ctx, out) => {
      ctx.type = 'html';
      ctx.body = `<!doctype html><html><body><p>${escape(out.error)}: ${escape(out.error_description ?? '')}</p></body></html>`;
    },
  };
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

function html(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8' })
    .end(`<!doctype html><html><body>${body}</body></html>`);
}

function escape(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}
