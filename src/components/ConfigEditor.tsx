import React, { ChangeEvent, useState } from 'react';
import { DataSourcePluginOptionsEditorProps } from '@grafana/data';
import { Alert, Button, FieldSet, InlineField, InlineSwitch, Input, SecretInput, SecretTextArea } from '@grafana/ui';

import { VelmoOptions, VelmoSecureOptions } from '../types';
import { urlProblem } from '../url';
import { HeaderRow, readHeaderRows, removeHeaderRow, writeHeaderRows } from './customHeaders';

type Props = DataSourcePluginOptionsEditorProps<VelmoOptions, VelmoSecureOptions>;
type SecureKey = 'basicAuthPassword' | 'tlsCACert' | 'tlsClientCert' | 'tlsClientKey';

const LABEL_WIDTH = 24;
const INPUT_WIDTH = 48;

/**
 * The data source's settings page: where the asset server is and how to
 * reach it. Secrets go to secureJsonData, which the host stores encrypted;
 * once saved, the page only says "configured" and offers a reset.
 */
interface SwitchFieldProps {
  label: string;
  tooltip: string;
  id: string;
  value: boolean;
  onChange: (on: boolean) => void;
}

function SwitchField({ label, tooltip, id, value, onChange }: SwitchFieldProps) {
  return (
    <InlineField label={label} labelWidth={LABEL_WIDTH} tooltip={tooltip}>
      <InlineSwitch
        id={id}
        value={value}
        onChange={(e: React.FormEvent<HTMLInputElement>) => onChange(e.currentTarget.checked)}
      />
    </InlineField>
  );
}

const CLIENT_SECRETS: Array<{ label: string; secret: SecureKey; placeholder: string }> = [
  { label: 'Client certificate', secret: 'tlsClientCert', placeholder: 'Begins with -----BEGIN CERTIFICATE-----' },
  {
    label: 'Client key',
    secret: 'tlsClientKey',
    placeholder: 'Begins with -----BEGIN PRIVATE KEY----- (not encrypted)',
  },
];

/** What is wrong with a timeout as typed, or undefined when it can be used (empty means 60 s). */
export function timeoutProblem(text: string): string | undefined {
  // Whole seconds, also written with a zero fraction ("5.0"), as the back end reads them.
  if (text.trim() === '' || /^\d+(\.0*)?$/.test(text.trim())) {
    return undefined;
  }
  return 'Enter whole seconds, e.g. 30 (empty for 60)';
}

interface SecretAreaProps {
  label: string;
  id: string;
  placeholder: string;
  secret: SecureKey;
  configured: boolean;
  value: string;
  onChange: (key: SecureKey, value: string) => void;
  onReset: (key: SecureKey) => void;
}

function SecretArea({ label, id, placeholder, secret, configured, value, onChange, onReset }: SecretAreaProps) {
  return (
    <InlineField label={label} labelWidth={LABEL_WIDTH}>
      <SecretTextArea
        id={id}
        cols={INPUT_WIDTH}
        rows={6}
        placeholder={placeholder}
        isConfigured={configured}
        value={value}
        onChange={(e: ChangeEvent<HTMLTextAreaElement>) => onChange(secret, e.currentTarget.value)}
        onReset={() => onReset(secret)}
      />
    </InlineField>
  );
}

interface HeadersProps {
  options: Props['options'];
  onOptionsChange: Props['onOptionsChange'];
}

/** Custom HTTP headers: a name and a secret value per row, added to every request. */
function CustomHeaders({ options, onOptionsChange }: HeadersProps) {
  const rows = readHeaderRows(options);
  const write = (next: HeaderRow[]) => onOptionsChange(writeHeaderRows(options, next, rows.length));
  const change = (index: number, patch: Partial<HeaderRow>) =>
    write(rows.map((row, i) => (i === index ? { ...row, ...patch } : row)));
  return (
    <FieldSet label="Custom HTTP headers">
      {rows.map((row, i) => (
        <InlineField key={i} label={`Header ${i + 1}`} labelWidth={LABEL_WIDTH}>
          <div style={{ display: 'flex', gap: 4 }}>
            <Input
              id={`velmo-header-name-${i + 1}`}
              aria-label={`Header ${i + 1} name`}
              width={24}
              placeholder="X-Api-Key"
              value={row.name}
              onChange={(e: ChangeEvent<HTMLInputElement>) => change(i, { name: e.currentTarget.value })}
            />
            <SecretInput
              id={`velmo-header-value-${i + 1}`}
              aria-label={`Header ${i + 1} value`}
              width={32}
              placeholder="value"
              isConfigured={row.configured}
              value={row.value}
              onChange={(e: ChangeEvent<HTMLInputElement>) => change(i, { value: e.currentTarget.value })}
              onReset={() => change(i, { configured: false, value: '' })}
            />
            <Button
              variant="secondary"
              icon="trash-alt"
              aria-label={`Remove header ${i + 1}`}
              onClick={() => write(removeHeaderRow(rows, i))}
            />
          </div>
        </InlineField>
      ))}
      <Button
        variant="secondary"
        icon="plus"
        onClick={() => write([...rows, { name: '', value: '', configured: false }])}
      >
        Add header
      </Button>
    </FieldSet>
  );
}

export function ConfigEditor({ options, onOptionsChange }: Props) {
  const [urlTouched, setUrlTouched] = useState(false);
  const [timeoutText, setTimeoutText] = useState(options.jsonData?.timeout ? String(options.jsonData.timeout) : '');
  const jsonData = options.jsonData ?? {};
  const secureFields = options.secureJsonFields ?? {};

  const problem = urlProblem(options.url);
  // An empty URL is flagged once the field was left, a wrong one at once.
  const showProblem = problem !== undefined && (urlTouched || (options.url ?? '') !== '');

  const setJson = (patch: Partial<VelmoOptions>) =>
    onOptionsChange({ ...options, jsonData: { ...jsonData, ...patch } });
  const setSecret = (key: SecureKey, value: string) =>
    onOptionsChange({ ...options, secureJsonData: { ...options.secureJsonData, [key]: value } });
  const resetSecret = (key: SecureKey) =>
    onOptionsChange({
      ...options,
      secureJsonFields: { ...options.secureJsonFields, [key]: false },
      secureJsonData: { ...options.secureJsonData, [key]: '' },
    });

  return (
    <>
      <FieldSet label="Asset server">
        <InlineField
          label="URL"
          labelWidth={LABEL_WIDTH}
          required
          invalid={showProblem}
          error={showProblem ? problem : undefined}
          tooltip="Where the asset server answers, e.g. http://asset-server:8080. Queries go to <URL>/grafana/api/query2."
        >
          <Input
            id="velmo-url"
            width={INPUT_WIDTH}
            placeholder="http://asset-server:8080"
            value={options.url ?? ''}
            onChange={(e: ChangeEvent<HTMLInputElement>) => onOptionsChange({ ...options, url: e.currentTarget.value })}
            onBlur={() => setUrlTouched(true)}
          />
        </InlineField>
        <InlineField
          label="Timeout"
          labelWidth={LABEL_WIDTH}
          invalid={timeoutProblem(timeoutText) !== undefined}
          error={timeoutProblem(timeoutText)}
          tooltip="Seconds an exchange with the asset server may take in all; empty for 60."
        >
          <Input
            id="velmo-timeout"
            width={INPUT_WIDTH}
            placeholder="60"
            value={timeoutText}
            onChange={(e: ChangeEvent<HTMLInputElement>) => {
              const text = e.currentTarget.value;
              setTimeoutText(text);
              // Text that is no timeout is kept as typed: Save & test names it
              // rather than saving some other number.
              const trimmed = text.trim();
              const ok = timeoutProblem(text) === undefined;
              setJson({ timeout: trimmed === '' ? undefined : ok ? Number(trimmed) : trimmed });
            }}
          />
        </InlineField>
      </FieldSet>

      <FieldSet label="Authentication">
        <SwitchField
          label="Basic authentication"
          tooltip="Send a user name and password with every request. They take the place of any user information written into the URL."
          id="velmo-basic-auth"
          value={options.basicAuth ?? false}
          onChange={(on) =>
            onOptionsChange({
              ...options,
              basicAuth: on,
              jsonData: on && jsonData.oauthPassThru ? { ...jsonData, oauthPassThru: false } : jsonData,
            })
          }
        />
        {options.basicAuth && (
          <>
            <InlineField label="User" labelWidth={LABEL_WIDTH}>
              <Input
                id="velmo-basic-auth-user"
                width={INPUT_WIDTH}
                placeholder="user"
                value={options.basicAuthUser ?? ''}
                onChange={(e: ChangeEvent<HTMLInputElement>) =>
                  onOptionsChange({ ...options, basicAuthUser: e.currentTarget.value })
                }
              />
            </InlineField>
            <InlineField label="Password" labelWidth={LABEL_WIDTH}>
              <SecretInput
                id="velmo-basic-auth-password"
                width={INPUT_WIDTH}
                placeholder="password"
                isConfigured={Boolean(secureFields.basicAuthPassword)}
                value={options.secureJsonData?.basicAuthPassword ?? ''}
                onChange={(e: ChangeEvent<HTMLInputElement>) => setSecret('basicAuthPassword', e.currentTarget.value)}
                onReset={() => resetSecret('basicAuthPassword')}
              />
            </InlineField>
          </>
        )}
        <SwitchField
          label="Forward OAuth identity"
          tooltip="Send the signed-in user's Authorization and X-Id-Token headers (from their OAuth login) to the asset server. Calls without a user, such as alert rules, carry none. Replaces basic authentication."
          id="velmo-oauth-pass-thru"
          value={jsonData.oauthPassThru ?? false}
          onChange={(on) =>
            onOptionsChange({
              ...options,
              basicAuth: on ? false : options.basicAuth,
              jsonData: { ...jsonData, oauthPassThru: on },
            })
          }
        />
      </FieldSet>

      <FieldSet label="TLS">
        <SwitchField
          label="TLS client auth"
          tooltip="Present a client certificate to asset servers (or the proxy before them) that ask for one."
          id="velmo-tls-auth"
          value={jsonData.tlsAuth ?? false}
          onChange={(on) => setJson({ tlsAuth: on })}
        />
        {jsonData.tlsAuth &&
          CLIENT_SECRETS.map(({ label, secret, placeholder }) => (
            <SecretArea
              key={secret}
              label={label}
              id={`velmo-${secret}`}
              placeholder={placeholder}
              secret={secret}
              configured={Boolean(secureFields[secret])}
              value={options.secureJsonData?.[secret] ?? ''}
              onChange={setSecret}
              onReset={resetSecret}
            />
          ))}
        <InlineField
          label="Server name"
          labelWidth={LABEL_WIDTH}
          tooltip="Verify the asset server's certificate against this name instead of the URL's host (and send it as the TLS server name)."
        >
          <Input
            id="velmo-tls-server-name"
            width={INPUT_WIDTH}
            placeholder="assets.example.com"
            value={jsonData.serverName ?? ''}
            onChange={(e: ChangeEvent<HTMLInputElement>) => setJson({ serverName: e.currentTarget.value })}
          />
        </InlineField>
        <SwitchField
          label="With CA certificate"
          tooltip="Verify the asset server's certificate against this CA, for servers behind an internal CA."
          id="velmo-tls-ca"
          value={jsonData.tlsAuthWithCACert ?? false}
          onChange={(on) => setJson({ tlsAuthWithCACert: on })}
        />
        {jsonData.tlsAuthWithCACert && (
          <SecretArea
            label="CA certificate"
            id="velmo-tls-ca-cert"
            placeholder="Begins with -----BEGIN CERTIFICATE-----"
            secret="tlsCACert"
            configured={Boolean(secureFields.tlsCACert)}
            value={options.secureJsonData?.tlsCACert ?? ''}
            onChange={setSecret}
            onReset={resetSecret}
          />
        )}
        <SwitchField
          label="Skip TLS verification"
          tooltip="Accept any certificate from the asset server. Only for testing."
          id="velmo-tls-skip-verify"
          value={jsonData.tlsSkipVerify ?? false}
          onChange={(on) => setJson({ tlsSkipVerify: on })}
        />
        {jsonData.tlsSkipVerify && (
          <Alert severity="warning" title="TLS verification is off">
            Any server can pose as the asset server and read or change what it answers. Use a CA certificate instead
            wherever you can.
          </Alert>
        )}
      </FieldSet>

      <CustomHeaders options={options} onOptionsChange={onOptionsChange} />

      <FieldSet label="Diagnostics">
        <SwitchField
          label="Diagnostic dumps"
          tooltip="Keep the last reply body and the last event list in two files in Grafana's working directory, rewritten by every query (up to the size of a reply). Switch off on SD cards and other flash storage."
          id="velmo-diagnostic-dumps"
          value={jsonData.diagnosticDumps ?? true}
          onChange={(on) => setJson({ diagnosticDumps: on })}
        />
      </FieldSet>
    </>
  );
}
