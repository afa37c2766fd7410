import React, { ChangeEvent, useState } from 'react';
import { DataSourcePluginOptionsEditorProps } from '@grafana/data';
import { Alert, FieldSet, InlineField, InlineSwitch, Input, SecretInput, SecretTextArea } from '@grafana/ui';

import { VelmoOptions, VelmoSecureOptions } from '../types';
import { urlProblem } from '../url';

type Props = DataSourcePluginOptionsEditorProps<VelmoOptions, VelmoSecureOptions>;
type SecureKey = keyof VelmoSecureOptions;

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

export function ConfigEditor({ options, onOptionsChange }: Props) {
  const [urlTouched, setUrlTouched] = useState(false);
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
      </FieldSet>

      <FieldSet label="Authentication">
        <SwitchField
          label="Basic authentication"
          tooltip="Send a user name and password with every request. They take the place of any user information written into the URL."
          id="velmo-basic-auth"
          value={options.basicAuth ?? false}
          onChange={(on) => onOptionsChange({ ...options, basicAuth: on })}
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
      </FieldSet>

      <FieldSet label="TLS">
        <SwitchField
          label="With CA certificate"
          tooltip="Verify the asset server's certificate against this CA, for servers behind an internal CA."
          id="velmo-tls-ca"
          value={jsonData.tlsAuthWithCACert ?? false}
          onChange={(on) => setJson({ tlsAuthWithCACert: on })}
        />
        {jsonData.tlsAuthWithCACert && (
          <InlineField label="CA certificate" labelWidth={LABEL_WIDTH}>
            <SecretTextArea
              id="velmo-tls-ca-cert"
              cols={INPUT_WIDTH}
              rows={6}
              placeholder="Begins with -----BEGIN CERTIFICATE-----"
              isConfigured={Boolean(secureFields.tlsCACert)}
              value={options.secureJsonData?.tlsCACert ?? ''}
              onChange={(e: ChangeEvent<HTMLTextAreaElement>) => setSecret('tlsCACert', e.currentTarget.value)}
              onReset={() => resetSecret('tlsCACert')}
            />
          </InlineField>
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
    </>
  );
}
