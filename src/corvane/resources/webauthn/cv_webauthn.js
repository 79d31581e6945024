// The two passkey ceremony wrappers every page running a ceremony embeds.
// The server speaks the WebAuthn JSON form (binary values as base64url
// without padding); the browser's credential API wants byte buffers. These
// functions convert between the two and nothing else: what to do with the
// result is the embedding page's business.
function cvB64uToBuf(text) {
  var b64 = String(text).replace(/-/g, "+").replace(/_/g, "/");
  while (b64.length % 4 !== 0) b64 += "=";
  var binary = atob(b64);
  var bytes = new Uint8Array(binary.length);
  for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes.buffer;
}

function cvBufToB64u(buf) {
  var bytes = new Uint8Array(buf);
  var binary = "";
  for (var i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// Options come as the JSON text the server sent; an already parsed object
// is taken as it is.
async function cvWebauthnCreate(optionsJson) {
  var o = typeof optionsJson === "string" ? JSON.parse(optionsJson) : optionsJson;
  var publicKey = {
    rp: o.rp,
    user: { id: cvB64uToBuf(o.user.id), name: o.user.name, displayName: o.user.displayName },
    challenge: cvB64uToBuf(o.challenge),
    pubKeyCredParams: o.pubKeyCredParams,
    timeout: o.timeout,
    excludeCredentials: (o.excludeCredentials || []).map(function (c) {
      return { id: cvB64uToBuf(c.id), type: c.type };
    }),
    authenticatorSelection: o.authenticatorSelection,
    attestation: o.attestation
  };
  var cred = await navigator.credentials.create({ publicKey: publicKey });
  return {
    id: cred.id,
    rawId: cvBufToB64u(cred.rawId),
    type: cred.type,
    response: {
      clientDataJSON: cvBufToB64u(cred.response.clientDataJSON),
      attestationObject: cvBufToB64u(cred.response.attestationObject)
    }
  };
}

async function cvWebauthnGet(optionsJson) {
  var o = typeof optionsJson === "string" ? JSON.parse(optionsJson) : optionsJson;
  var publicKey = {
    rpId: o.rpId,
    challenge: cvB64uToBuf(o.challenge),
    timeout: o.timeout,
    allowCredentials: (o.allowCredentials || []).map(function (c) {
      return { id: cvB64uToBuf(c.id), type: c.type };
    }),
    userVerification: o.userVerification
  };
  var cred = await navigator.credentials.get({ publicKey: publicKey });
  var r = cred.response;
  return {
    id: cred.id,
    rawId: cvBufToB64u(cred.rawId),
    type: cred.type,
    response: {
      clientDataJSON: cvBufToB64u(r.clientDataJSON),
      authenticatorData: cvBufToB64u(r.authenticatorData),
      signature: cvBufToB64u(r.signature),
      userHandle: r.userHandle ? cvBufToB64u(r.userHandle) : null
    }
  };
}
